// The cursor over already checked JSON text: its tokens, strings with their escapes, numbers and
// skipped values.
#include "json/valid_text.h"

#include "text/ascii.h"
#include "text/utf8.h"

#include <algorithm>
#include <cstdint>

namespace platform::json {

namespace {

// Walks JSON text with a single index, i_, that only moves forward, so values are read in the
// order they stand. peek() tells the kind from one byte, and the caller then picks the matching
// reader, or skip() to pass a whole value. Nesting keeps no stack: the flag first_ alone tells
// next_item() whether a comma may stand before the item, and closing an inner container leaves it
// false for the outer one. An item has to be read or skipped before next_item() is called again.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

void ValidTextCursor::skip_ws() {
  while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
}

ValidTextCursor::Kind ValidTextCursor::peek() {
  skip_ws();
  if (i_ >= s_.size()) return Kind::end;
  switch (s_[i_]) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default: return Kind::number;
  }
}

void ValidTextCursor::enter_array() {
  skip_ws();
  if (i_ < s_.size()) ++i_;
  first_ = true;
}

// One opening byte and the same first_ flag serve both containers, and next_item() takes either
// closing bracket.
void ValidTextCursor::enter_object() { enter_array(); }

bool ValidTextCursor::next_item() {
  skip_ws();
  if (i_ >= s_.size()) return false;
  const char c = s_[i_];
  if (c == ']' || c == '}') {
    ++i_;
    first_ = false;
    return false;
  }
  // In [1,2] the first call finds 1 with first_ set, the second steps over the comma, and the
  // third meets the bracket.
  if (!first_ && c == ',') ++i_;
  first_ = false;
  return true;
}

bool ValidTextCursor::next_member(std::string& name) {
  if (!next_item()) return false;
  skip_ws();
  name.clear();
  if (i_ < s_.size() && s_[i_] == '"') read_string(name);
  skip_ws();
  if (i_ < s_.size() && s_[i_] == ':') ++i_;
  return true;
}

void ValidTextCursor::read_string(std::string& out) {
  ++i_;  // the opening quote
  while (i_ < s_.size()) {
    std::size_t run = i_;
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\') ++i_;
    // Bytes between escapes are appended as one run instead of one by one.
    out.append(s_.data() + run, i_ - run);
    if (i_ >= s_.size()) return;
    if (s_[i_] == '"') {
      ++i_;
      return;
    }
    if (++i_ >= s_.size()) return;
    const char e = s_[i_++];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const auto hex4 = [&](std::uint32_t& v) {
          if (s_.size() - i_ < 4) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = text::hex_digit_value(s_[i_ + static_cast<std::size_t>(k)]);
            v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
          }
          i_ += 4;
          return true;
        };
        std::uint32_t cp = 0;
        // With fewer than four bytes left the position goes to the end, so that the walk stops
        // there.
        if (!hex4(cp)) {
          i_ = s_.size();
          return;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && s_.size() - i_ >= 2 && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
          i_ += 2;
          std::uint32_t lo = 0;
          if (!hex4(lo)) {
            i_ = s_.size();
            return;
          }
          // A surrogate pair gives one code point: D83D and DE00 make 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          if (lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // cannot occur in checked text
        text::append_utf8(out, cp);
        break;
      }
      default: out += e; break;  // '"', '\\' and '/'
    }
  }
}

const std::string& ValidTextCursor::string() {
  skip_ws();
  buffer_.clear();
  if (i_ < s_.size() && s_[i_] == '"') read_string(buffer_);
  return buffer_;
}

std::string_view ValidTextCursor::number() {
  skip_ws();
  const std::size_t start = i_;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++i_;
    } else {
      break;
    }
  }
  // A byte that starts no token is stepped over, so that a walk over text that was not checked
  // still moves on.
  if (i_ == start && i_ < s_.size()) ++i_;
  return s_.substr(start, i_ - start);
}

bool ValidTextCursor::boolean() {
  skip_ws();
  const bool value = i_ < s_.size() && s_[i_] == 't';
  // Steps over four letters for true and five otherwise, clamped so that the index stays within
  // the text.
  i_ = std::min(s_.size(), i_ + (value ? 4 : 5));
  return value;
}

std::string_view ValidTextCursor::skip() {
  skip_ws();
  const std::size_t start = i_;
  switch (peek()) {
    case Kind::end: break;
    case Kind::null: i_ = std::min(s_.size(), i_ + 4); break;
    case Kind::boolean: boolean(); break;
    case Kind::number: number(); break;
    case Kind::string: {
      // Past the closing quote, stepping over escapes.
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
      // A backslash as the last byte moves the index one past the end; the clamp brings it back
      // before substr() uses it.
      i_ = std::min(s_.size(), i_ + 1);
      break;
    }
    case Kind::array:
    case Kind::object: {
      // Counts open brackets of both sorts. Strings are jumped whole, so in ["]"] the quoted
      // bracket does not count and depth returns to 0 only at the last byte.
      std::size_t depth = 0;
      while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c == '"') {
          ++i_;
          while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
          i_ = std::min(s_.size(), i_ + 1);
          continue;
        }
        ++i_;
        if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          if (--depth == 0) break;
        }
      }
      break;
    }
  }
  // The position is now behind a complete value, so a comma found next is a separator.
  first_ = false;
  return s_.substr(start, i_ - start);
}

}  // namespace platform::json
