// The image format told by its first bytes, and SVG by its root element.
#include "image/image.h"

namespace platform::image {

namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the first element of the XML document is <svg> (optionally with a namespace prefix).
// Skips a byte-order mark, white space, the XML declaration, processing instructions, comments and
// a document type declaration.
bool svg_root(std::string_view text) {
  std::size_t i = 0;
  if (starts_with(text, "\xEF\xBB\xBF")) i = 3;
  for (;;) {
    while (i < text.size() && xml_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '<') return false;
    std::string_view rest = text.substr(i);
    if (starts_with(rest, "<?")) {
      auto end = text.find("?>", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else if (starts_with(rest, "<!--")) {
      auto end = text.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = end + 3;
    } else if (starts_with(rest, "<!DOCTYPE")) {
      // The declaration ends at the first '>' outside its internal subset.
      std::size_t j = i + 9;
      int depth = 0;
      while (j < text.size() && !(text[j] == '>' && depth == 0)) {
        if (text[j] == '[') ++depth;
        if (text[j] == ']' && depth > 0) --depth;
        ++j;
      }
      if (j >= text.size()) return false;
      i = j + 1;
    } else {
      std::size_t j = i + 1;
      while (j < text.size() && !xml_space(text[j]) && text[j] != '>' && text[j] != '/') ++j;
      std::string_view name = text.substr(i + 1, j - i - 1);
      if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
      return name == "svg" && j < text.size();
    }
  }
}

// The size field of the information header that follows the 14-byte file header is one of the
// sizes of the known header versions.
bool bmp_info_header(std::string_view b) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  const std::uint32_t size = byte(14) | byte(15) << 8 | byte(16) << 16 | byte(17) << 24;
  return size == 12 || size == 16 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 || size == 124;
}

}  // namespace

Format detect_format(std::string_view b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return Format::png;
  if (starts_with(b, "\xFF\xD8\xFF")) return Format::jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return Format::gif;
  if (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
  if (b.size() >= 18 && starts_with(b, "BM") && bmp_info_header(b)) return Format::bmp;
  // Icon directory: reserved 0, type 1, at least one image and room for its entry.
  if (b.size() >= 22 && starts_with(b, std::string_view("\0\0\1\0", 4)) && (b[4] != 0 || b[5] != 0)) return Format::ico;
  if (svg_root(b)) return Format::svg;
  return Format::unknown;
}

bool decodable(Format format) { return format == Format::png || format == Format::jpeg || format == Format::webp; }

}  // namespace platform::image
