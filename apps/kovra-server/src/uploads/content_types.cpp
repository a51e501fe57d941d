// The extension rule and the content sniffer of stored uploads.
#include "core/pattern.h"
#include "core/unicode_case.h"
#include "text/utf8.h"
#include "uploads/uploads.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kovra {

namespace {

// The part of the sniffer that reads only the bytes; none when no magic number fits.
constexpr std::size_t MAGIC_HEAD = 12;
constexpr std::size_t TEXT_HEAD = 4096;

// substr clamps to the length there is, so input shorter than the magic compares unequal instead
// of being read past its end.
bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

// Keys are lower case with their dot, because the lookup compares them for equality with a
// lower-cased extension. The size must equal the number of rows: a spare row would have an empty
// key, which matches every name without an extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 49> EXTENSION_TYPES{{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".ogv", "video/ogg"},
    {".mov", "video/quicktime"},
    {".pdf", "application/pdf"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".txt", "text/plain"},
    {".log", "text/plain"},
    {".md", "text/markdown"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
    {".yml", "text/yaml"},
    {".yaml", "text/yaml"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".epub", "application/epub+zip"},
    {".zip", "application/zip"},
    {".rar", "application/vnd.rar"},
    {".7z", "application/x-7z-compressed"},
    {".tar", "application/x-tar"},
    {".gz", "application/gzip"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
}};

// Name patterns: case-insensitive, "$" only at the very end of the name.
const CompiledPattern& audio_mp4_name() {
  static const CompiledPattern pattern(R"((?i)\.(?:m4a|aac)$)", PatternOptions{});
  return pattern;
}
const CompiledPattern& quicktime_name() {
  static const CompiledPattern pattern(R"((?i)\.mov$)", PatternOptions{});
  return pattern;
}
// Source code, scripts, style sheets, markup and configuration: served as plain text.
const CompiledPattern& source_file_name() {
  // Consulted only after EXTENSION_TYPES has no row for the extension. "[cm]?[jt]sx?" covers .js,
  // .mjs, .cts and .jsx alike.
  static const CompiledPattern pattern(
      R"((?i)\.(?:[cm]?[jt]sx?|tsx?|py|rb|rs|go|java|kt|kts|cs|cpp|cxx|cc|c|h|hpp|php|swift|sql|sh|ps1|bat|ini|toml|conf|properties|gradle|vue|svelte|css|scss|sass|less|html?)$)",
      PatternOptions{});
  return pattern;
}

// At most 7 control characters (C0 other than TAB, LF, CR; DEL and C1) and no NUL byte in the
// first 4,096 bytes, read as UTF-8 with each ill-formed byte counting as U+FFFD.
bool looks_like_text(std::string_view bytes) {
  // The cut may split a character; the broken tail reads as U+FFFD, which is no control character.
  const std::string_view head = bytes.substr(0, TEXT_HEAD);
  if (head.find('\0') != std::string_view::npos) return false;
  int controls = 0;
  for (std::size_t pos = 0; pos < head.size();) {
    // Moves pos on, so the loop needs no step of its own. Testing code points rather than bytes
    // keeps the 0x80 in "À" (C3 80) from counting as a C1 control.
    const char32_t c = platform::text::next_code_point(head, pos);
    const bool c0 = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
    if (c0 || (c >= 0x7F && c <= 0x9F)) {
      if (++controls >= 8) return false;
    }
  }
  return true;
}

}  // namespace

// The last dot of the last path component and what follows it: "a/b.tar.gz/" gives ".gz", "a."
// gives ".", ".bashrc" gives nothing.
std::string file_extension(std::string_view name) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!name.empty() && is_sep(name.back())) name.remove_suffix(1);
  const std::size_t sep = name.find_last_of("/\\");
  const std::string_view component = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const std::size_t dot = component.rfind('.');
  // ".." needs its own test, since its last dot is at 1, not 0.
  if (dot == std::string_view::npos || dot == 0 || component == "..") return {};
  return std::string(component.substr(dot));
}

// Keeps the result within what is_stored_upload_name accepts after the id: a dot and one to ten
// ASCII letters or digits, case unchanged. "x.J-PG" gives ".JPG"; "x.é" leaves only the dot and so
// gives the empty text.
std::string stored_extension(std::string_view display_name) {
  constexpr std::size_t MAX_AFTER_DOT = 10;
  std::string kept;
  for (char c : file_extension(display_name)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '.') kept.push_back(c);
  }
  // file_extension gives one dot, at the start; the characters kept are ASCII.
  if (kept.size() <= 1) return {};
  return kept.substr(0, 1 + MAX_AFTER_DOT);
}

// The first rule that fits wins: leading bytes, then the name's extension, then the look of the
// text. The declared type matters only for Ogg, for RIFF other than WAVE and for text without a
// known extension.
std::string detect_content_type(std::string_view bytes, std::string_view name, std::string_view declared) {
  const std::string_view head = bytes.substr(0, MAGIC_HEAD);
  const std::size_t n = bytes.size();
  // Valid only for i below both n and MAGIC_HEAD; the caller checks n first.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };

  if (starts_with(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(head, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(head, "GIF89a") || starts_with(head, "GIF87a")) return "image/gif";
  if (starts_with(head, "fLaC")) return "audio/flac";
  // Ogg holds sound or video under the same magic, so the declared type decides.
  if (starts_with(head, "OggS")) return starts_with(declared, "video/") ? "video/ogg" : "audio/ogg";
  if (starts_with(head, "%PDF")) return "application/pdf";
  if (starts_with(head, "ID3")) return "audio/mpeg";
  // Eleven set bits open an MPEG audio frame: 0xFF, then the top three bits of the next byte.
  if (n >= 2 && byte(0) == 0xFF && byte(1) >= 0xE0) return "audio/mpeg";
  if (starts_with(head, "RIFF")) {
    if (n >= 12 && head.substr(8, 4) == "WAVE") return "audio/wav";
    // The declared type goes back as it is, even when empty, and the extension is not consulted.
    return std::string(declared);
  }
  // The first four bytes are the box's size, so the mark sits at offset 4. The brand after it is
  // not read; the name chooses among the types.
  if (n >= 8 && head.substr(4, 4) == "ftyp") {
    if (audio_mp4_name().matches(name)) return "audio/mp4";
    if (quicktime_name().matches(name)) return "video/quicktime";
    return "video/mp4";
  }

  const std::string extension = unicode_lower(file_extension(name));
  for (const auto& [key, type] : EXTENSION_TYPES) {
    if (key == extension) return std::string(type);
  }
  if (source_file_name().matches(name)) return "text/plain";
  // Empty content is not taken for text and falls through to the byte type.
  if (n >= 1 && looks_like_text(bytes)) {
    // A declared "text/html" passes here; served_type turns it into plain text before it is sent.
    return starts_with(declared, "text/") ? std::string(declared) : std::string("text/plain");
  }
  return "application/octet-stream";
}

}  // namespace kovra
