// The payload readers of client events: JavaScript's String() and Number() of a JSON value.
#include "stream/payload.h"

#include "core/body.h"
#include "core/js.h"
#include "stream/client_event.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace kovra {

// ---- payload readers -------------------------------------------------------------------------

namespace {

// Coerces JSON values from clients to text or numbers in JavaScript's manner, and turns doubles
// back into JSON. Text is built by one recursive appender, which hands numbers to `number_text`;
// that prints whole values as integers and leaves the rest to the shortest-digits formatter. The
// number reader takes numeric values directly but goes through the text form for a one-element
// array. The functions share no state, and a value with no numeric reading comes back as an empty
// optional.
constexpr double kTwoTo53 = 9007199254740992.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

// Integers above 2^53 are rounded here as a JavaScript number would be: 9007199254740993 becomes
// 9007199254740992.
double number_as_double(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case json::Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    default: return v.get<double>();
  }
}

// Shortest round-trip digits: positional while the decimal point falls within 16 places left of
// the first digit and 5 places right of it, scientific ("1.5e-6", "1e21") outside that.
std::string shortest_number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  // Without a precision argument, to_chars writes the fewest digits that read back as the same
  // double. The scientific form is then taken apart into digits and exponent, so 1234.5 arrives as
  // "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus, so "+03" would otherwise fail to parse and leave
  // the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  // For 1234.5 the digits are "12345" and the exponent is 3, so the point falls after 4 digits:
  // "1234.5".
  const int point = exponent + 1;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // A point at or left of the first digit needs zeros in between: 0.00012 has digits "12" and
    // point -3, giving "0." followed by "000" and "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::string number_text(const json::Value& v) {
  const double d = number_as_double(v);
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e21) {
    std::int64_t i;
    // The range is tested before the cast because converting a double that int64 can't hold is
    // undefined. The upper test includes 2^63 itself, one past the largest int64, while -2^63
    // still fits and is cast.
    if (d >= kTwoTo63)
      i = std::numeric_limits<std::int64_t>::max();
    else if (d < -kTwoTo63)
      i = std::numeric_limits<std::int64_t>::min();
    else
      i = static_cast<std::int64_t>(d);
    return std::to_string(i);
  }
  return shortest_number_text(d);
}

// `element` is true for values inside an array, where null adds nothing but its comma stays:
// [1,null,2] gives "1,,2", while a null on its own gives "null". Nested arrays flatten, so
// [1,[2,3]] gives "1,2,3".
void append_text(std::string& out, const json::Value& v, bool element) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      if (!element) out += "null";
      return;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: out += number_text(v); return;
    case json::Value::value_t::string: out += v.get_ref<const std::string&>(); return;
    case json::Value::value_t::array: {
      bool first = true;
      for (const auto& item : v.get_ref<const json::Array&>()) {
        if (!first) out += ',';
        first = false;
        append_text(out, item, true);
      }
      return;
    }
    case json::Value::value_t::object:
    case json::Value::value_t::binary: out += "[object Object]"; return;
  }
}

}  // namespace

std::string payload_text(const json::Value& value) {
  std::string out;
  append_text(out, value, false);
  return out;
}

std::string truthy_text(const json::Value* field) { return js_truthy(field) ? payload_text(*field) : std::string(); }

std::optional<double> payload_number(const json::Value* field) {
  // An absent field has no number, unlike a JSON null, which counts as 0.
  if (!field) return std::nullopt;
  const json::Value& v = *field;
  switch (v.type()) {
    case json::Value::value_t::null: return 0.0;
    case json::Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return number_as_double(v);
    case json::Value::value_t::string: return parse_js_number(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      const auto& a = v.get_ref<const json::Array&>();
      if (a.empty()) return 0.0;
      // A single element is parsed from its text, so [["7"]] reads like "7". Longer arrays are
      // refused, as their joined text would hold commas.
      if (a.size() == 1) return parse_js_number(payload_text(a[0]));
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

json::Value json_number(double value) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(value)) return nullptr;
  // Whole values below 2^53 are stored as integers, so 3.0 is written as 3; larger ones stay
  // doubles.
  if (std::trunc(value) == value && std::fabs(value) < kTwoTo53) return static_cast<std::int64_t>(value);
  return value;
}

}  // namespace kovra
