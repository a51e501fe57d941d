/*
 * Runs tables of inputs through the upload helpers that find extensions, detect content types,
 * decode Base64, turn JSON values into text and write metadata, and compares the results with
 * literal ones. The tests share no state and may run in any order. The Base64 decoder is also
 * measured against a slow reference in this code: a helper decodes each text with the reference
 * once, then with the real decoder in several buffer layouts, and expects equal bytes and an equal
 * line break flag. Literals with zero bytes inside need the s suffix or an explicit length, or
 * they would end at the first zero.
 */
#include "json/json.h"
#include "uploads/uploads.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::string_literals;

// Both slashes separate components, and one at the end is ignored: "a\b.txt\" gives ".txt". A dot
// that opens the component starts no extension, so ".gitignore" and ".." give nothing, while "..."
// gives "." and "..x" gives ".x". Letter case is kept.
TEST(FileExtension, TakesTheLastDotOfTheLastComponent) {
  const struct {
    std::string_view name, extension;
  } cases[] = {
      {"a.tar.gz", ".gz"},
      {"Rapor.PDF", ".PDF"},
      {"dosya.", "."},
      {"...", "."},
      {"..x", ".x"},
      {".gitignore", ""},
      {"..", ""},
      {"a/", ""},
      {"", ""},
      {"README", ""},
      {"a.b/x.c", ".c"},
      {"klasör.d\\notlar", ""},
      {"a\\b.txt\\", ".txt"},
      {"not.ş", ".ş"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
}

// Characters such as "-", "_" and "ş" are dropped from the extension rather than ending it, so
// ".a-b_c" becomes ".abc". If only the dot remains, the result is empty, unlike file_extension,
// which returns "." for a name ending in a dot.
TEST(StoredExtension, KeepsOnlyWhatTheDownloadNameAdmits) {
  const struct {
    std::string_view display, extension;
  } cases[] = {
      {"Rapor.PDF", ".PDF"},
      {"yedek.tar.gz", ".gz"},
      {"README", ""},
      {"not.ş", ""},  // nothing but the dot is left
      {"a.", ""},
      {"rapor.verylongext1", ".verylongex"},  // a dot and ten characters
      {"x.a-b_c", ".abc"},
      {".._.._notlar.txt", ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_extension(c.display), c.extension) << c.display;
}

// Leading magic bytes win over the name and the declared type, and a known extension wins over the
// declared type: "index.html" declared as text/html is still text/plain. Empty content with no
// known extension is application/octet-stream even when declared as text/plain.
TEST(DetectContentType, FollowsTheStepsInOrder) {
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  // The literal is split because the "f" of "ftyp" is a hexadecimal digit and would otherwise be
  // read as part of the \x18 escape.
  const std::string ftyp = "\0\0\0\x18"
                           "ftypavif\0\0\0\0"s;
  // The form type stands at byte 8. WAVE there gives audio/wav, while for other or cut-off RIFF
  // data the declared type comes back unchanged, even if it is empty.
  const std::string riff_webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  // The text rows mark the limits of the guess. One zero byte makes short content binary, but a
  // zero behind 4096 letters goes unnoticed. Seven form feeds still pass as text and eight do not,
  // and eight U+0085 characters count as control characters too.
  const struct {
    std::string bytes;
    std::string_view name, declared, type;
  } cases[] = {
      {png, "not.txt", "", "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "a", "", "image/jpeg"},
      {"GIF87a", "a", "", "image/gif"},
      {"fLaC", "a", "", "audio/flac"},
      {"OggS", "a", "video/ogg", "video/ogg"},
      {"OggS", "a", "Video/ogg", "audio/ogg"},
      {"OggS", "a", "application/ogg", "audio/ogg"},
      {"%PDF-1.7", "a.png", "", "application/pdf"},
      {"ID3", "a", "", "audio/mpeg"},
      {"\xFF\xFB"s, "a", "", "audio/mpeg"},
      {"\xFF\xD8"s, "a", "", "text/plain"},  // no magic number: two ill-formed bytes of text
      {riff_webp, "a.webp", "image/webp", "image/webp"},
      {riff_webp, "a.webp", "", ""},
      {"RIFF\0\0"s, "a.wav", "text/html", "text/html"},
      {"RIFF\0\0\0\0WAVE"s, "a", "", "audio/wav"},
      {ftyp, "ses.M4A", "", "audio/mp4"},
      {ftyp, "x.aac", "", "audio/mp4"},
      {ftyp, "klip.mov", "", "video/quicktime"},
      {ftyp, "resim.avif", "image/avif", "video/mp4"},
      {"{\"a\":1}", "Rapor.JSON", "", "application/json"},
      {"fn main() {}", "Main.RS", "", "text/plain"},
      {"Write-Host", "kur.PS1", "", "text/plain"},
      {"<script>", "index.html", "text/html", "text/plain"},
      {"", "a.png", "", "image/png"},
      {"", "a.cpp", "", "text/plain"},
      {"", "a", "text/plain", "application/octet-stream"},
      {"a,b", "a", "text/csv; charset=utf-8", "text/csv; charset=utf-8"},
      {"a,b", "a", "Text/csv", "text/plain"},
      {"a,b", "a", "application/json", "text/plain"},
      {"<p>", "x.dat", "text/html", "text/html"},
      {std::string(7, '\f'), "a", "application/octet-stream", "text/plain"},
      {std::string(8, '\f'), "a", "application/octet-stream", "application/octet-stream"},
      {std::string(4096, 'a') + '\0', "a", "", "text/plain"},
      {"a\0b"s, "a", "", "application/octet-stream"},
      {"\xE7ok g\xFCzel"s, "a", "", "text/plain"},  // Latin-1: U+FFFD is no control character
      {"\xC2\x85\xC2\x85\xC2\x85\xC2\x85\xC2\x85\xC2\x85\xC2\x85\xC2\x85"s, "a", "", "application/octet-stream"},
      {"x", "A.MP4", "", "video/mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_content_type(c.bytes, c.name, c.declared), c.type) << c.name << " " << c.declared;
  }
}

// Bits that do not fill a byte are dropped: "QUI" holds 18 bits and gives two bytes, "Q" holds 6
// and gives none. "-_-_" and "+/+/" both read as 62, 63, 62, 63, which is FB FF BF.
TEST(DecodeBase64Lenient, AcceptsBothAlphabetsAndSkipsTheRest) {
  const struct {
    std::string_view text;
    std::string bytes;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI", "AB"},
      {"QQ", "A"},
      {"Q", ""},
      {"QQ==QUJD", "A"},
      {"Q U\tJ\nD", "ABC"},
      {"-_-_", "\xFB\xFF\xBF"s},
      {"+/+/", "\xFB\xFF\xBF"s},
      {"====", ""},
      {"!!!!", ""},
      {"ş QUJD", "ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_lenient(c.text), c.bytes) << c.text;
}

// The decoding spelled out one byte at a time, as the lenient reading is defined: the reference
// for the decoder's run of whole groups.
struct Decoded {
  std::string bytes;
  bool line_break = false;
  bool operator==(const Decoded&) const = default;
};

Decoded decode_byte_by_byte(std::string_view text) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Decoded out;
  // Holds the digits read so far, with only the low count bits still to be written. Older bits
  // shift out at the top, which is well defined for an unsigned type. Before each digit count is
  // 0, 2, 4 or 6, so it never exceeds 12.
  std::uint32_t bits = 0;
  int count = 0;
  bool ended = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // This comes before the test for the end, so a break behind "=" is marked as well. U+2028 and
    // U+2029 take three bytes in UTF-8; near the end substr returns fewer, which cannot match.
    if (c == '\n' || c == '\r' || text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") out.line_break = true;
    if (ended) continue;
    if (c == '=') {
      ended = true;
      continue;
    }
    // A digit's value is its index in the alphabet. The view leaves out the literal's closing
    // zero, so a zero byte is not found and is skipped like other strangers.
    std::size_t digit = c == '-' ? 62 : c == '_' ? 63 : alphabet.find(c);
    if (digit == std::string_view::npos) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    count += 6;
    // For "QU" the bits are 010000 010100: count reaches 12, the upper eight give 0x41, "A", and
    // four wait for the next digit.
    if (count >= 8) {
      count -= 8;
      out.bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Both forms of the decoder: into a buffer of its own, and over the text itself from its start.
void expect_decodes_as_reference(const std::string& text) {
  const Decoded expected = decode_byte_by_byte(text);
  EXPECT_EQ(decode_base64_lenient(text), expected.bytes) << text;
  // The text's own length is always enough room, since four digits yield only three bytes.
  std::string own(text.size(), '\x01');
  Decoded apart;
  apart.bytes = std::string(own.data(), decode_base64_lenient_into(text, own.data(), &apart.line_break));
  EXPECT_EQ(apart, expected) << text;
  std::string shared = text;
  Decoded in_place;
  // Decoding over the text works only while writing stays behind reading. The expected bytes were
  // taken from the untouched original before this.
  in_place.bytes = std::string(shared.data(), decode_base64_lenient_into(shared, shared.data(), &in_place.line_break));
  EXPECT_EQ(in_place, expected) << text;
  // Behind a prefix, as a data URL's text lies in its body.
  std::string body = "data:;base64," + text;
  Decoded behind;
  // The prefix is 13 bytes long, so reading starts at byte 13 while writing starts at byte 0 of
  // the same buffer.
  behind.bytes = std::string(body.data(), decode_base64_lenient_into(std::string_view(body).substr(13), body.data(),
                                                                     &behind.line_break));
  EXPECT_EQ(behind, expected) << text;
}

TEST(DecodeBase64Lenient, MatchesTheByteByByteReadingAroundTheGroupSteps) {
  const std::string digits = "QUJDRGVmZ2hpams0NTY3+/-_";
  // Each round adds 34 characters, no multiple of four, so the pattern falls differently on the
  // groups each time. Three rounds give 102, enough for the longest length.
  std::string texts;  // digits of both alphabets, varied along its length
  while (texts.size() < 100) texts += digits + "zyxwvu9876";
  // A byte that is no digit, at every place of every length from 0 to 100 (past three steps of
  // the widest vector form): each of them ends the run of whole groups there, and the reading
  // goes on after it.
  const std::string_view strangers[] = {"=",      " ",        "\t",
                                        "\n",     "\r",       "!",
                                        "\x80",   "\xFF",     std::string_view("\0", 1),
                                        "\u2028", "\u2029",   "\u2027",
                                        "\xE2",   "\xE2\x80", "ş"};
  for (std::size_t length = 0; length <= 100; ++length) {
    const std::string text = texts.substr(0, length);
    expect_decodes_as_reference(text);
    for (std::size_t at = 0; at <= length; ++at) {
      for (std::string_view stranger : strangers) {
        std::string replaced = text;
        // At the very end a replacement would only append the stranger, which is the same text as
        // the insertion below.
        if (at < length) {
          replaced.replace(at, 1, stranger);
          expect_decodes_as_reference(replaced);
        }
        // Insertion keeps all digits and only moves the later ones, while replacement loses one,
        // so the bits behind it are grouped differently.
        std::string inserted = text;
        inserted.insert(at, stranger);
        expect_decodes_as_reference(inserted);
      }
    }
  }
  // Padding forms, and what may follow the "=".
  for (const char* text : {"QQ==", "QUI=", "QQ=", "Q===", "QQ==QUJD", "QUJD====", "QUJDQQ==", "QUJDQUJDQQ==",
                           "QUJDQUI=QUJDQUJD", "=QUJDQUJD", "QUJDQUJD=\n", "QUJDQUJD=\u2028", "QUJD=QUJDQUJD"}) {
    expect_decodes_as_reference(text);
  }
  // Long runs, with one stranger deep inside, past several steps.
  std::string run;
  for (int i = 0; i < 40; ++i) run += digits;
  expect_decodes_as_reference(run);
  // The run has 960 digits. The places lie around the eighth digit, deep inside, and just before
  // the last digit.
  for (std::size_t at : {std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{500}, run.size() - 1}) {
    for (std::string_view stranger : strangers) {
      std::string with = run;
      with.insert(at, stranger);
      expect_decodes_as_reference(with);
    }
  }
}

TEST(DecodeBase64Lenient, MarksLineBreaksAlsoAfterTheEnd) {
  const struct {
    std::string_view text;
    std::string bytes;
    bool line_break;
  } cases[] = {
      {"QUJDQUJD", "ABCABC", false},         {"QUJD\nQUJD", "ABCABC", true}, {"QUJDQUJD\r", "ABCABC", true},
      {"QUJDQUJD\u2028", "ABCABC", true},    {"QQ==\u2029", "A", true},      {"QUJDQUJD\u2027", "ABCABC", false},
      {"QUJDQUJD\xE2\x80", "ABCABC", false},
  };
  for (const auto& c : cases) {
    std::string text(c.text);
    bool line_break = false;
    const std::size_t n = decode_base64_lenient_into(text, text.data(), &line_break);
    // Only the first n bytes are output; what follows them in the buffer is left from the input.
    EXPECT_EQ(text.substr(0, n), c.bytes) << c.text;
    EXPECT_EQ(line_break, c.line_break) << c.text;
  }
}

// An empty array is truthy in JavaScript, so it gives its own empty text and not the default. A
// null inside an array becomes an empty item: [1,null,"a"] gives "1,,a".
TEST(JsStringOr, TakesTheDefaultForFalsyValues) {
  const struct {
    std::string_view json, text;
  } cases[] = {
      {"null", "d"}, {"0", "d"},       {"false", "d"},
      {"\"\"", "d"}, {"[]", ""},       {"{}", "[object Object]"},
      {"12", "12"},  {"true", "true"}, {"[1,null,\"a\"]", "1,,a"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each row must hold valid JSON.
    const platform::json::Value value = *platform::json::parse(c.json);
    EXPECT_EQ(js_string_or(&value, "d"), c.text) << c.json;
  }
  // A null pointer gets the default just as a JSON null does.
  EXPECT_EQ(js_string_or(nullptr, "d"), "d");
}

TEST(UploadMetaJson, IsCompactInItsKeyOrder) {
  // The whole text is compared, which fixes the key order, the absence of blanks, the escaped
  // quotes, the size as a bare number and the empty declared type being written out.
  EXPECT_EQ(upload_meta_json({"a \"b\".txt", "text/plain", "", 3, "u1"}),
            R"({"name":"a \"b\".txt","type":"text/plain","declaredType":"","size":3,"userId":"u1"})");
}

}  // namespace
}  // namespace kovra
