// Reading JSON text that has already been checked, token by token, without building values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::json {

// A cursor over JSON text that parse() accepts (or over a part of such text that is one value).
// It makes none of parse()'s checks again; on text that is not valid it gives meaningless results
// but never reads outside the text.
class ValidTextCursor {
 public:
  enum class Kind { end, null, boolean, number, string, array, object };

  explicit ValidTextCursor(std::string_view text, std::size_t at = 0) : s_(text), i_(at) {}

  // The kind of the value at the position (after any blanks); `end` past the text.
  Kind peek();
  std::size_t position() const { return i_; }

  // At `[`: moves inside. Then next_item() before each item: true when one follows (its comma
  // read), false at the closing `]` (read too).
  void enter_array();
  bool next_item();
  // At `{`: moves inside. Then next_member() before each member: true with its name unescaped
  // into `name` and the position at its value, false at the closing `}` (read too).
  void enter_object();
  bool next_member(std::string& name);

  // At a string: its text unescaped into a buffer kept by the cursor, valid until the next string.
  const std::string& string();
  // At a number: its text.
  std::string_view number();
  // At true or false.
  bool boolean();
  // Moves past the value at the position; the text of the value.
  std::string_view skip();

 private:
  std::string_view s_;
  std::size_t i_;
  std::string buffer_;
  bool first_ = false;  // just inside an array or object

  void skip_ws();
  void read_string(std::string& out);
};

}  // namespace platform::json
