// The compact JSON writer and the two double printings.

#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::json {

namespace {

// The shortest round-trip digits of a finite double and its decimal exponent: the value is
// d.ddd times ten to the power `exponent`, with `digits` = "dddd" (no leading zero except for 0).
struct Decimal {
  // Kept apart from the digits, so negative zero keeps its sign and prints as -0.0 in JSON.
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Lets to_chars print the shortest scientific form and takes it apart. For -1250.0 the text is
// -1.25e+03, which gives negative, digits 125 and exponent 3.
Decimal shortest(double value) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  Decimal d;
  std::size_t k = 0;
  if (k < text.size() && text[k] == '-') {
    d.negative = true;
    ++k;
  }
  for (; k < text.size() && text[k] != 'e'; ++k) {
    if (text[k] != '.') d.digits += text[k];
  }
  // "e+NN" / "e-NNN"
  ++k;
  bool exp_negative = k < text.size() && text[k] == '-';
  ++k;
  int exponent = 0;
  for (; k < text.size(); ++k) exponent = exponent * 10 + (text[k] - '0');
  d.exponent = exp_negative ? -exponent : exponent;
  return d;
}

// Positional form of the digits; `point_zero` adds ".0" to an integral value.
void positional(std::string& out, const Decimal& d, bool point_zero) {
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    // All digits stand before the point, and zeros fill the missing places: digits 125 with
    // exponent 3 give 125, one zero and, if asked for, the ending .0.
    if (d.exponent + 1 >= n) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
      if (point_zero) out += ".0";
    } else {
      // The point falls inside the digits: 125 with exponent 1 splits after two digits into 12.5.
      out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
      out += '.';
      out.append(d.digits, static_cast<std::size_t>(d.exponent + 1), std::string::npos);
    }
  } else {
    out += "0.";
    // The first digit's place is set by the zeros before it: exponent -3 needs two, so digits 125
    // become 0.00125.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
}

void append_double(std::string& out, double value) {
  // JSON has no spelling for infinities or NaN. This test also keeps them from shortest(), which
  // expects digits and an exponent.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  Decimal d = shortest(value);
  // Exponents from -5 to 15 print in positional form, the others in scientific form: 1e15 becomes
  // 1000000000000000.0, while 1e16 becomes 1e+16 and 1e-6 stays 1e-6.
  if (d.exponent >= -5 && d.exponent <= 15) {
    positional(out, d, true);
    return;
  }
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1, std::string::npos);
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  out += std::to_string(std::abs(d.exponent));
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit integer takes 20 characters, sign included. to_chars writes no terminating
  // zero, so the end comes from result.ptr.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

}  // namespace

// Appends to out and calls itself for nested items, so the stack depth grows with the nesting of
// the value.
void write_to(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:  // not part of JSON text; never produced by the reader
      out += "null";
      return;
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    // Unsigned numbers have their own case, so values above the signed 64-bit maximum keep their
    // digits.
    case Value::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case Value::value_t::number_float: append_double(out, value.get<double>()); return;
    case Value::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const Array&>()) {
        if (!first) out += ',';
        first = false;
        write_to(out, item);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Object&>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_to(out, item);
      }
      out += '}';
      return;
    }
  }
}

// Copies each run that plain_string_run() finds, then escapes the one byte that ended it. Bytes
// from 0x80 up pass unchanged, so UTF-8 text stays as it is and is not checked.
void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (;;) {
    const std::size_t run = plain_string_run(text);
    out.append(text.data(), run);
    if (run == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    text.remove_prefix(run + 1);
  }
  out += '"';
}

// comma_ says whether a complete item stands just before the position. One flag is enough without
// a stack, because closing a container sets it: the container is itself a finished item of its
// parent.
void Writer::separate() {
  if (comma_) out_ += ',';
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  comma_ = true;
  return *this;
}

// Clears comma_ after the colon, so the member's value follows directly. Once that value is
// written the flag is set again, and the next key gets its comma.
Writer& Writer::key(std::string_view name) {
  separate();
  write_string(out_, name);
  out_ += ':';
  comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  write_string(out_, text);
  comma_ = true;
  return *this;
}

Writer& Writer::value(const Value& value) {
  separate();
  write_to(out_, value);
  comma_ = true;
  return *this;
}

// The text goes in without being parsed, so it has to be one complete JSON value.
Writer& Writer::compact(std::string_view text) {
  separate();
  append_compact(out_, text);
  comma_ = true;
  return *this;
}

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

// Returns how many leading bytes need no escape, or the whole size if none does. The wide steps
// only find the block holding a special byte; the loop at the end finds its place. In a text of
// 100 bytes with a quote at 70, the first 64 are passed at once, the block at 64 stops the second
// loop, and the result is 70.
std::size_t plain_string_run(std::string_view text) {
  // Long texts (Base64 images run to hundreds of kilobytes) are looked at 64 bytes in one step, in
  // vectors of 16 (the width every x86-64 processor has).
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const auto special = [](const char* p) {
    Bytes v;
    // memcpy loads the bytes from an address of any alignment.
    std::memcpy(&v, p, sizeof v);
    return (v < 0x20) | (v == '"') | (v == '\\');
  };
  std::size_t i = 0;
  for (; i + 64 <= text.size(); i += 64) {
    const char* p = text.data() + i;
    const auto hit = special(p) | special(p + 16) | special(p + 32) | special(p + 48);
    std::uint64_t words[2];
    std::memcpy(words, &hit, sizeof words);
    if (words[0] | words[1]) break;
  }
  // Then 16 at a time: ids and names are mostly shorter than 64 bytes.
  for (; i + 16 <= text.size(); i += 16) {
    const auto hit = special(text.data() + i);
    std::uint64_t words[2];
    std::memcpy(words, &hit, sizeof words);
    if (words[0] | words[1]) break;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

void append_compact(std::string& out, std::string_view text) {
  // The result is never longer than the text: it is written in place and cut to size at the end.
  const std::size_t start = out.size();
  out.resize(start + text.size());
  // Taken after resize(), which may move the buffer. For the same reason text must not be a view
  // into out.
  char* w = out.data() + start;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (c != '"') {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') *w++ = c;
      ++p;
      continue;
    }
    // A string, escapes and all, up to its closing quote: the first quote after an even run of
    // backslashes.
    const char* q = p + 1;
    for (;;) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
      // Without a closing quote the rest of the text is copied as it stands.
      if (!q) {
        q = end;
        break;
      }
      const char* run = q;
      while (run > p + 1 && run[-1] == '\\') --run;
      ++q;
      // An odd run means the quote is escaped. In "a\"b" one backslash stands before the middle
      // quote, so the search goes on; in "a\\" there are two, and the quote closes the string.
      if ((q - 1 - run) % 2 == 0) break;
    }
    std::memcpy(w, p, static_cast<std::size_t>(q - p));
    w += q - p;
    p = q;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string format_double_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  std::string out;
  positional(out, shortest(value), false);
  return out;
}

std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_compact(out, text);
  return out;
}

}  // namespace platform::json
