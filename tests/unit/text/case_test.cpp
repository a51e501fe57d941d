#include "text/case.h"

#include "text/ascii.h"

#include <gtest/gtest.h>

namespace text = platform::text;

namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(UnicodeCase, FullMappingsOfTheRootLocale) {
  // E-mail addresses and file extensions of the server, settings keys and values of the
  // operations library.
  const Case lower[] = {
      {"", ""},
      {"PNG", "png"},
      {"[Server]", "[server]"},
      {"AYŞE@Example.COM", "ayşe@example.com"},
      {"İ", "i\xCC\x87"},  // İ -> i + combining dot above
      {"I", "i"},
      {"ΣΑΣ", "σας"},              // final sigma where the text ends a word
      {"A\xFF", "a\xEF\xBF\xBD"},  // an ill-formed byte reads as U+FFFD
  };
  for (const auto& c : lower) EXPECT_EQ(text::unicode_lower(c.in), c.out) << c.in;
  const Case upper[] = {
      {"", ""},
      {"straße ı i", "STRASSE I I"},
      {"jbswy3dp", "JBSWY3DP"},
      {"\xC3\xA7\xFF", "\xC3\x87\xEF\xBF\xBD"},
  };
  for (const auto& c : upper) EXPECT_EQ(text::unicode_upper(c.in), c.out) << c.in;
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // Header names, URL schemes and hosts, content types, settings values.
  EXPECT_EQ(platform::text::ascii_lower(""), "");
  EXPECT_EQ(platform::text::ascii_lower("Content-Type: TEXT/Plain; CharSet=UTF-8"),
            "content-type: text/plain; charset=utf-8");
  EXPECT_EQ(platform::text::ascii_lower("HTTPS://Ö.EXAMPLE/İ"), "https://Ö.example/İ");
  EXPECT_EQ(platform::text::ascii_lower(std::string_view("A\0\xC9", 3)), std::string("a\0\xC9", 3));
}

TEST(TurkishCase, DottedAndDotlessIPairAndEveryOtherCharacterStandsAlone) {
  // Names compared by the server (lower) and titles of the console (upper).
  const Case lower[] = {
      {"", ""},
      {"GENEL", "genel"},
      {"Iris", "\xC4\xB1ris"},          // I -> ı
      {"\xC4\xB0stanbul", "istanbul"},  // İ -> i
      {"\xC3\x87"
       "ALI\xC5\x9E",
       "\xC3\xA7"
       "al\xC4\xB1\xC5\x9F"},                    // ÇALIŞ -> çalış
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // ΣΣ -> σσ, no final-sigma rule
      {"ab-12_%", "ab-12_%"},
      {"I\xFF"
       "A",
       "\xC4\xB1\xFF"
       "a"},  // an ill-formed byte stays
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : lower) EXPECT_EQ(text::turkish_lower(c.in), c.out) << c.in;
  const Case upper[] = {
      {"", ""},
      {"Sunucu tarayıcısı", "SUNUCU TARAYICISI"},
      {"TURN — gelişmiş, isteğe bağlı", "TURN — GELİŞMİŞ, İSTEĞE BAĞLI"},
      {"ißı", "İSSI"},
      {"i\xFF", "\xC4\xB0\xFF"},
  };
  for (const auto& c : upper) EXPECT_EQ(text::turkish_upper(c.in), c.out) << c.in;
  // The two directions pair the same letters.
  for (const char* word : {"ılık", "İzmir", "IŞIK", "iğne"}) {
    EXPECT_EQ(text::turkish_lower(text::turkish_upper(word)), text::turkish_lower(word)) << word;
  }
}

}  // namespace
