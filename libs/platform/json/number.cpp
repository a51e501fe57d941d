// Decimal number text to double, with overflow and underflow told from the decimal exponent.
#include "json/number.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace platform::json {

double decimal_to_double(std::string_view text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc() && ptr == text.data() + text.size()) return value;

  // Out of range: decide between overflow and underflow from the decimal exponent of the
  // leading significant digit.
  std::int64_t int_digits = 0;  // digits before the point
  std::int64_t first_sig = -1;  // index of the first non-zero digit among all digits
  std::int64_t digit_index = 0;
  std::size_t k = 0;
  bool before_point = true;
  for (; k < text.size(); ++k) {
    char c = text[k];
    if (c == '.') {
      before_point = false;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (first_sig < 0 && c != '0') first_sig = digit_index;
    ++digit_index;
    if (before_point) ++int_digits;
  }
  if (first_sig < 0) return 0.0;
  std::int64_t exponent = 0;
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
      if (exponent < kCap) exponent = exponent * 10 + (text[k] - '0');
    }
    if (negative) exponent = -exponent;
  }
  std::int64_t magnitude = int_digits - 1 - first_sig + exponent;
  return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace platform::json
