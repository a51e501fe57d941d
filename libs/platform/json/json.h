// JSON values, a strict reader with positioned fault texts, and a compact writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::json {

// Objects keep their members in insertion order. Numbers are held as unsigned 64-bit, signed
// 64-bit or double, exactly as the reader found them.
using Value = nlohmann::ordered_json;
using Object = Value::object_t;
using Array = Value::array_t;

struct ParseError {
  std::string description;  // e.g. "EOF while parsing a list"
  std::size_t line = 0;     // 1-based
  std::size_t column = 0;   // 1-based byte column on that line
  // "<description> at line <line> column <column>"
  std::string message() const;
};

struct ParseOptions {
  // Nesting deeper than this many arrays/objects is "recursion limit exceeded".
  std::size_t max_depth = 127;
  // When set, a key that occurs twice in one object is a fault ("duplicate key").
  bool reject_duplicate_keys = false;
};

// Strict RFC 8259 reading: UTF-8 only, whitespace TAB LF CR SPACE, no comments, no trailing
// commas, only whitespace after the value. Duplicate keys keep the first position and the last
// value. Runs in time linear in the input, also for objects with many members.
std::optional<Value> parse(std::string_view text, ParseError* error = nullptr, const ParseOptions& options = {});

// Compact writing: no blanks between tokens, members in order, only '"', '\\' and control
// characters below U+0020 escaped, everything else as UTF-8. Doubles use format_double; NaN and
// infinities are written as null.
std::string write(const Value& value);
void write_to(std::string& out, const Value& value);

// Appends `text` as a JSON string, quoted and escaped as write() escapes strings.
void write_string(std::string& out, std::string_view text);

// Writes JSON text token by token straight into a string, with the bytes write() gives for the
// value those tokens make: no blanks, commas between members and items, strings as write_string.
// The caller keeps the shape sound: every begin has its end, and in an object each value follows
// its key.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& value(const Value& value);
  // Valid JSON text as append_compact copies it.
  Writer& compact(std::string_view text);

 private:
  void separate();
  std::string& out_;
  bool comma_ = false;  // a value ended last: the next member or item needs a comma
};

// The length of the leading part of `text` that a JSON string holds unescaped: up to the first
// quote, backslash or control character below U+0020 (all of it when there is none).
std::size_t plain_string_run(std::string_view text);

// Appends valid JSON text without the blanks between its tokens; strings are copied as they are.
// For text whose strings are escaped as write() escapes them (PostgreSQL's json output is), the
// result is write() of the parsed value, without building it.
void append_compact(std::string& out, std::string_view text);
// append_compact into a new string.
std::string compact(std::string_view text);

// Shortest round-trip digits. Positional when the decimal exponent lies in [-5, 15] (an integral
// value then ends in ".0"), otherwise "d.ddde+X" / "de-X". NaN and infinities give "null".
std::string format_double(double value);

// Shortest round-trip digits in positional notation, never an exponent; integral values have no
// decimal point; negative zero is "-0". NaN and infinities give "NaN", "Infinity", "-Infinity".
std::string format_double_plain(double value);

// Builds an object member by member without the linear duplicate search of Object::operator[].
// The caller guarantees that keys are distinct.
void append_member(Value& object, std::string key, Value value);

// A JSON integer within the signed 64-bit range (the reader holds non-negative ones unsigned);
// none for any other value.
std::optional<std::int64_t> int64_of(const Value& value);

}  // namespace platform::json
