/*
 * Table-driven checks of the pure helpers behind file uploads: reading an extension from a name,
 * choosing a content type, decoding base64, turning JSON values into text and writing the metadata
 * record. Each table row pairs an input with its exact result, and one loop per test feeds the
 * rows through the helper. The rows share no state, and a failed EXPECT lets the remaining rows
 * run.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "files/uploads.h"
#include "json/json.h"

namespace kovra {
namespace {

using namespace std::string_literals;

// A leading dot starts no extension, so ".gitignore" gives "", yet "..x" gives ".x" because its
// last dot is not the first character. Both slashes separate components, and a trailing one is
// ignored: "a\b.txt\" still gives ".txt".
TEST(FileExtension, TakesTheLastDotOfTheLastComponent) {
  const struct {
    std::string_view name, extension;
  } cases[] = {
      {"a.tar.gz", ".gz"},     {"Rapor.PDF", ".PDF"}, {"dosya.", "."},       {"...", "."},
      {"..x", ".x"},           {".gitignore", ""},    {"..", ""},          {"a/", ""},
      {"", ""},                {"README", ""},        {"a.b/x.c", ".c"},   {"klasör.d\\notlar", ""},
      {"a\\b.txt\\", ".txt"},  {"not.ş", ".ş"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
}

// Only ASCII letters and digits survive after the dot, with their case kept: "x.a-b_c" gives
// ".abc". When nothing survives, the dot goes too.
TEST(StoredExtension, KeepsOnlyWhatTheDownloadNameAdmits) {
  const struct {
    std::string_view display, extension;
  } cases[] = {
      {"Rapor.PDF", ".PDF"},
      {"yedek.tar.gz", ".gz"},
      {"README", ""},
      {"not.ş", ""},                        // nothing but the dot is left
      {"a.", ""},
      {"rapor.verylongext1", ".verylongex"},  // a dot and ten characters
      {"x.a-b_c", ".abc"},
      {".._.._notlar.txt", ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_extension(c.display), c.extension) << c.display;
}

// Recognised leading bytes outrank the name, and a known extension outranks the declared type:
// "index.html" stays text/plain though text/html is declared, while "x.dat" takes the declaration.
// The declared type is matched case-sensitively, the extension is not.
TEST(DetectContentType, FollowsTheStepsInOrder) {
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  // The literal is split because "f" is a hex digit and would otherwise be read as part of the
  // \x18 escape.
  const std::string ftyp = "\0\0\0\x18" "ftypavif\0\0\0\0"s;
  const std::string riff_webp = "RIFF\x10\0\0\0WEBPVP8 "s;
  const struct {
    // Owns its bytes, since a view of a temporary "..."s string would dangle once the table is
    // built. The s suffix also keeps embedded NULs.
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
      {"\xE7ok g\xFCzel"s, "a", "", "text/plain"},           // Latin-1: U+FFFD is no control character
      {"\xC2\x85\xC2\x85\xC2\x85\xC2\x85\xC2\x85\xC2\x85\xC2\x85\xC2\x85"s, "a", "", "application/octet-stream"},
      {"x", "A.MP4", "", "video/mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_content_type(c.bytes, c.name, c.declared), c.type) << c.name << " " << c.declared;
  }
}

// Padding ends the decoding, so "QQ==QUJD" gives only "A", while other foreign characters are
// skipped. Leftover bits short of a byte are dropped: "QUI" carries 18 bits and gives two bytes.
TEST(DecodeBase64Lenient, AcceptsBothAlphabetsAndSkipsTheRest) {
  const struct {
    std::string_view text;
    std::string bytes;
  } cases[] = {
      {"QUJD", "ABC"},       {"QUI", "AB"},          {"QQ", "A"},        {"Q", ""},
      {"QQ==QUJD", "A"},     {"Q U\tJ\nD", "ABC"},   {"-_-_", "\xFB\xFF\xBF"s}, {"+/+/", "\xFB\xFF\xBF"s},
      {"====", ""},          {"!!!!", ""},           {"ş QUJD", "ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_lenient(c.text), c.bytes) << c.text;
}

// Truthiness follows JavaScript: an empty array is truthy, so it gives its own text "" and not the
// default.
TEST(JsStringOr, TakesTheDefaultForFalsyValues) {
  const struct {
    std::string_view json, text;
  } cases[] = {
      {"null", "d"}, {"0", "d"}, {"false", "d"}, {"\"\"", "d"}, {"[]", ""},
      {"{}", "[object Object]"}, {"12", "12"}, {"true", "true"}, {"[1,null,\"a\"]", "1,,a"},
  };
  for (const auto& c : cases) {
    // The result is dereferenced unchecked, so each row must hold valid JSON.
    const platform::json::Value value = *platform::json::parse(c.json);
    EXPECT_EQ(js_string_or(&value, "d"), c.text) << c.json;
  }
  EXPECT_EQ(js_string_or(nullptr, "d"), "d");
}

TEST(UploadMetaJson, IsCompactInItsKeyOrder) {
  // The fields are filled by position, and the comparison is on the whole string, so a changed key
  // order or added space fails.
  EXPECT_EQ(upload_meta_json({"a \"b\".txt", "text/plain", "", 3, "u1"}),
            R"({"name":"a \"b\".txt","type":"text/plain","declaredType":"","size":3,"userId":"u1"})");
}

}  // namespace
}  // namespace kovra
