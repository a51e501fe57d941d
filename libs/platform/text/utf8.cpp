// Strict UTF-8: validation, code points forwards and backwards, encoding, Unicode white space
// trimming, UTF-16 lengths and truncation, and the lossy repair of bytes.
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace platform::text {

namespace {

// What a lead byte asks of the bytes behind it: the sequence length (0 for a byte that leads
// none) and the allowed range of the second byte; later bytes are always 0x80-0xBF.
struct Lead {
  std::size_t length;
  unsigned char lo;
  unsigned char hi;
};

Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c >= 0xE0 && c <= 0xEF) {
    return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),  // no overlong forms
            static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};    // no surrogates
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),  // no overlong forms
            static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};    // nothing above U+10FFFF
  }
  return {0, 0, 0};
}

// How many bytes from `pos` on fit the sequence the lead byte starts (at least the lead byte).
std::size_t fitting_prefix(std::string_view text, std::size_t pos, const Lead& lead) {
  std::size_t k = 1;
  for (; k < lead.length && pos + k < text.size(); ++k) {
    const unsigned char d = static_cast<unsigned char>(text[pos + k]);
    if (d < (k == 1 ? lead.lo : 0x80) || d > (k == 1 ? lead.hi : 0xBF)) break;
  }
  return k;
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const Lead lead = lead_of(static_cast<unsigned char>(text[pos]));
  if (lead.length <= 1) return lead.length;
  return fitting_prefix(text, pos, lead) == lead.length ? lead.length : 0;
}

bool valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const std::size_t len = sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const std::size_t len = sequence_length(text, pos);
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = c & lead_bits[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3Fu);
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The code point that ends at `end` and where it starts; U+FFFD (one byte long) when the bytes
// before `end` do not end with a well-formed sequence.
char32_t previous_code_point(std::string_view text, std::size_t end, std::size_t& start) {
  std::size_t j = end - 1;
  while (j > 0 && end - j < 4 && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) --j;
  std::size_t pos = j;
  const char32_t cp = next_code_point(text, pos);
  if (pos != end) {
    start = end - 1;
    return 0xFFFD;
  }
  start = j;
  return cp;
}

}  // namespace

std::string_view trim_end_if(std::string_view text, bool (*strip)(char32_t)) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start;
    if (!strip(previous_code_point(text, end, start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_if(std::string_view text, bool (*strip)(char32_t)) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!strip(next_code_point(text, next))) break;
    begin = next;
  }
  return trim_end_if(text.substr(begin), strip);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) units += next_code_point(text, i) > 0xFFFF ? 2 : 1;
  return units;
}

std::string truncate_utf16(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const std::size_t width = next_code_point(text, next) > 0xFFFF ? 2 : 1;
    if (units + width > max_units) break;
    units += width;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) next_code_point(text, pos);
  return text.substr(0, pos);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Lead lead = lead_of(static_cast<unsigned char>(bytes[i]));
    const std::size_t fit = lead.length == 0 ? 1 : lead.length == 1 ? 1 : fitting_prefix(bytes, i, lead);
    if (lead.length != 0 && fit == lead.length) {
      out.append(bytes.substr(i, fit));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += fit;
  }
  return out;
}

std::string_view trim_unicode_ws(std::string_view text) { return trim_if(text, is_unicode_white_space); }
std::string_view trim_unicode_ws_end(std::string_view text) { return trim_end_if(text, is_unicode_white_space); }

}  // namespace platform::text
