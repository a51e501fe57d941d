// JavaScript-compatible conversions of JSON values and texts, and the array-index keys of the
// JavaScript key order.
#include "core/js.h"

#include "core/field_errors.h"
#include "core/js_order.h"
#include "core/trim.h"
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kovra {

// --- String() ----------------------------------------------------------------------------------

namespace {

// Converts JSON values and texts by JavaScript's rules. The three js_string functions share one
// walk, append_js, and differ only in the number writer they hand it. parse_js_number deals with
// blanks, hex and the infinity words itself and leaves decimals to read_decimal_number, which
// alone would also take "inf" and "nan". json_i32 relies on fits_i32 to make its cast valid. The
// constant is 2^63, which a double holds exactly, unlike the largest int64.
constexpr double kTwoTo63 = 9223372036854775808.0;

// From 1e21 on JavaScript writes numbers with an exponent, so such values do not count as integral
// here.
bool is_integral_double(double d) { return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e21; }

// The exact decimal digits of an integral double below 1e21.
std::string exact_integer_digits(double d) {
  // Room enough for a sign and the at most 21 digits of a value below 1e21.
  char buf[40];
  auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  return std::string(buf, result.ptr);
}

template <typename Int>
std::string int_digits(Int v) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

// JavaScript numbers are doubles, so integers beyond 2^53 are rounded: 9007199254740993 becomes
// 9007199254740992.
double number_as_double(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case json::Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    default: return v.get<double>();
  }
}

std::string number_js(const json::Value& v) {
  double d = number_as_double(v);
  // The test for zero also catches -0.0, which would otherwise print a minus sign.
  if (is_integral_double(d)) return d == 0 ? std::string("0") : exact_integer_digits(d);
  return json::format_double_plain(d);
}

std::string number_i64(const json::Value& v) {
  double d = number_as_double(v);
  if (is_integral_double(d)) {
    // The bounds come before the cast because casting a double outside the int64 range is
    // undefined. 2^63 itself is already too large and gives 9223372036854775807, while -2^63 still
    // fits, hence >= here and < below.
    if (d >= kTwoTo63) return int_digits(std::numeric_limits<std::int64_t>::max());
    if (d < -kTwoTo63) return int_digits(std::numeric_limits<std::int64_t>::min());
    return int_digits(static_cast<std::int64_t>(d));
  }
  return json::format_double_plain(d);
}

std::string number_exp(const json::Value& v) {
  // Stored integers skip the double, so their digits stay exact at any size.
  if (v.is_number_unsigned()) return int_digits(v.get<std::uint64_t>());
  if (v.is_number_integer()) return int_digits(v.get<std::int64_t>());
  double d = v.get<double>();
  if (is_integral_double(d) || !std::isfinite(d)) return json::format_double_plain(d);
  return json::format_double(d);
}

using NumberText = std::string (*)(const json::Value&);

// `element` is true inside an array, where null writes nothing: [1,null,2] gives "1,,2", while a
// null on its own gives "null". Nested arrays run together, so [1,[2,3]] gives "1,2,3".
void append_js(std::string& out, const json::Value& v, NumberText number, bool element) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      if (!element) out += "null";
      return;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: out += number(v); return;
    case json::Value::value_t::string: out += v.get_ref<const std::string&>(); return;
    case json::Value::value_t::array: {
      bool first = true;
      for (const auto& item : v.get_ref<const json::Array&>()) {
        // The comma depends on position and not on the text written so far, so a leading null
        // still gets its separator: [null,1] gives ",1".
        if (!first) out += ',';
        first = false;
        append_js(out, item, number, true);
      }
      return;
    }
    case json::Value::value_t::object:
    case json::Value::value_t::binary: out += "[object Object]"; return;
  }
}

std::string js_string_with(const json::Value& v, NumberText number) {
  std::string out;
  append_js(out, v, number, false);
  return out;
}

}  // namespace

std::string js_string(const json::Value& value) { return js_string_with(value, number_js); }
std::string js_string_exp(const json::Value& value) { return js_string_with(value, number_exp); }
std::string js_string_i64(const json::Value& value) { return js_string_with(value, number_i64); }

// --- truthiness and numbers --------------------------------------------------------------------

bool js_truthy(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded: return false;
    case json::Value::value_t::boolean: return value.get<bool>();
    case json::Value::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case json::Value::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case json::Value::value_t::number_float: {
      double d = value.get<double>();
      // NaN needs its own test because it compares unequal to 0; -0.0 is already caught by the
      // comparison.
      return d != 0 && !std::isnan(d);
    }
    case json::Value::value_t::string: return !value.get_ref<const std::string&>().empty();
    // Empty arrays and objects count as true in JavaScript, unlike the empty string.
    case json::Value::value_t::array:
    case json::Value::value_t::object:
    case json::Value::value_t::binary: return true;
  }
  return false;
}

// A null pointer counts as false, as an undefined member would.
bool js_truthy(const json::Value* value) { return value != nullptr && js_truthy(*value); }
bool js_truthy(const std::optional<json::Value>& value) { return value.has_value() && js_truthy(*value); }

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Checks the whole text against the decimal form before converting it, and returns nothing on any
// leftover character. Blanks are not trimmed here.
std::optional<double> read_decimal_number(std::string_view text) {
  bool negative = false;
  std::string_view t = text;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (ascii_iequals(t, "inf") || ascii_iequals(t, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (ascii_iequals(t, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t k = 0;
  std::size_t int_digits_count = 0, frac_digits_count = 0;
  while (k < t.size() && is_digit(t[k])) ++k, ++int_digits_count;
  if (k < t.size() && t[k] == '.') {
    ++k;
    while (k < t.size() && is_digit(t[k])) ++k, ++frac_digits_count;
  }
  // One side of the point may be empty: "5." and ".5" pass, "." does not.
  if (int_digits_count == 0 && frac_digits_count == 0) return std::nullopt;
  if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
    ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < t.size() && is_digit(t[k])) ++k, ++exp_digits;
    // An exponent needs at least one digit, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  if (k != t.size()) return std::nullopt;
  // `t` has lost its sign by now; multiplying by it afterwards also keeps "-0" as negative zero.
  return sign * json::decimal_to_double(t);
}

std::optional<double> parse_js_number(std::string_view text) {
  std::string_view t = trim_unicode_ws(text);
  // JavaScript reads an empty or blank text as 0, not as a failure.
  if (t.empty()) return 0.0;

  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    std::string_view rest = t.substr(2);
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (char c : rest) {
      int h = hex_digit(c);
      if (h < 0) return std::nullopt;
      // Tests before multiplying, so the magnitude can neither pass the limit nor wrap around. For
      // "0x1F" it goes from 1 to 1 * 16 + 15 = 31.
      if (magnitude > (limit - static_cast<std::uint64_t>(h)) / 16) return std::nullopt;
      magnitude = magnitude * 16 + static_cast<std::uint64_t>(h);
    }
    double d = static_cast<double>(magnitude);
    return negative ? -d : d;
  }

  for (char c : t) {
    // A letter other than the exponent's ends the parse unless the text is exactly one of the
    // infinity spellings. This keeps "inf" and "nan" from reaching read_decimal_number.
    if (is_ascii_letter(c) && c != 'e' && c != 'E') {
      if (t == "Infinity" || t == "+Infinity") return std::numeric_limits<double>::infinity();
      if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
      return std::nullopt;
    }
  }
  auto d = read_decimal_number(t);
  if (!d || std::isnan(*d)) return std::nullopt;
  return d;
}

bool fits_i32(const json::Value& value) {
  if (!value.is_number()) return false;
  const double d = number_as_double(value);
  // NaN fails both comparisons. Fractions inside the range pass, so 1.5 fits, but 2147483647.5
  // does not.
  return d >= -2147483648.0 && d <= 2147483647.0;
}

std::int32_t json_i32(const json::Value& value, std::string_view field) {
  if (!fits_i32(value)) throw invalid_field(field);
  // The cast cuts toward zero: -1.9 gives -1.
  return static_cast<std::int32_t>(number_as_double(value));
}

// Works like an object spread: a key already present keeps its place and takes the new value, a
// new one goes to the end. A value that is not an object comes back unchanged.
json::Value extend_json_object(json::Value value, std::vector<std::pair<std::string, json::Value>> fields) {
  if (!value.is_object()) return value;
  for (auto& [key, field] : fields) {
    auto it = value.find(key);
    if (it != value.end()) {
      *it = std::move(field);
    } else {
      json::append_member(value, std::move(key), std::move(field));
    }
  }
  return value;
}

std::optional<std::uint32_t> js_array_index(std::string_view key) {
  // The largest index, 4294967294, has ten digits; the length limit also keeps the sum below far
  // from overflowing.
  if (key.empty() || key.size() > 10) return std::nullopt;
  // Only the canonical spelling is an index: "0" is one, "01" is an ordinary key.
  if (key.size() > 1 && key[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 2^32 - 1 is the greatest array length, so the last index is one less.
  if (value >= 4294967295ULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace kovra
