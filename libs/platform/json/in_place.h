// Reading JSON text with one large value left where it lies in the text.
#pragma once

#include "json/json.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::json {

// Where the string value of one top-level member lies in the text.
struct StringInPlace {
  std::string_view key;    // the member's name
  bool found = false;      // the member's (last) value is a string without escapes
  std::size_t offset = 0;  // its bytes in the text, the quotes excluded
  std::size_t length = 0;
};

// parse(), except that a string without escapes that is the value of the top-level object's
// member named `in_place.key` is checked as usual but not copied: the member holds the empty
// string, and `in_place` says where the string lies in `text`. Like values, the last member of
// that name decides.
std::optional<Value> parse_in_place(std::string_view text, StringInPlace& in_place, ParseError* error = nullptr,
                                    const ParseOptions& options = {});

// Where the array value of one top-level member lies in the text.
struct ArrayInPlace {
  std::string_view key;    // the member's name
  bool found = false;      // the member's (last) value is an array
  std::size_t offset = 0;  // its text in the text, from `[` to `]`
  std::size_t length = 0;
  std::size_t items = 0;   // its items (not counting those of nested arrays)
  bool holds_nul = false;  // a string or member name within it holds U+0000
};

// parse(), except that an array that is the value of the top-level object's member named
// `in_place.key` is checked as parse() checks it (the same faults at the same places) but not
// built: the member holds the empty array, and `in_place` says where the array lies in `text`.
// Like values, the last member of that name decides.
std::optional<Value> parse_in_place(std::string_view text, ArrayInPlace& in_place, ParseError* error = nullptr,
                                    const ParseOptions& options = {});

}  // namespace platform::json
