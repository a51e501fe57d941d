// Membership, hexadecimal digits, decimal numbers and dotted IPv4 addresses.
#include "text/strings.h"

#include "text/ascii.h"

namespace platform::text {

// Checks and converts byte strings with small functions that keep no state and build on one
// another. Number parsing rests on one digit check and one bounded accumulator, which the IPv4
// check reuses for its parts. The hexadecimal and percent conversions append to a caller's string,
// and thin wrappers start them from an empty one.
bool contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list) {
    if (item == text) return true;
  }
  return false;
}

void append_hex_lower(std::string& out, const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + 2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    out[at + 2 * i] = digits[bytes[i] >> 4];
    out[at + 2 * i + 1] = digits[bytes[i] & 15];
  }
}

std::string hex_lower(const unsigned char* bytes, std::size_t count) {
  std::string out;
  append_hex_lower(out, bytes, count);
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
  if (!ascii_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d against max without computing it, so nothing can wrap. With max 255 and
    // value 25, digit 5 passes (25 is not above 250 / 10) and digit 6 fails (25 is above 249 /
    // 10). The first test keeps max - d from wrapping when max is a single digit.
    if (d > max || value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only one sign is removed: "++1" and a lone "+" are then refused by the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal(text, max);
}

bool canonical_ipv4(std::string_view text) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // An empty part, as in "1..2.3" or after a trailing dot, fails inside parse_decimal.
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0') || !parse_decimal(part, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

void append_percent_decoded(std::string& out, std::string_view text, bool plus_is_space) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // A malformed escape gives up only its "%", and scanning resumes at the next byte: "%%41"
    // becomes "%A". Decoded bytes are not scanned again, so "%2541" becomes "%41".
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  append_percent_decoded(out, text, false);
  return out;
}

}  // namespace platform::text
