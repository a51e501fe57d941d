// The JSON reader: any bytes either parse or fail with a positioned fault; what parses writes
// back to text that parses to the same value. Reading with the top-level "files" array left in
// the text gives the same verdict and fault, and the cursor reads that array as parse() does.
#include "json/in_place.h"
#include "json/json.h"
#include "json/valid_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace json = platform::json;

bool holds_nul(const json::Value& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_array()) {
    for (const auto& item : v) {
      if (holds_nul(item)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if (key.find('\0') != std::string::npos || holds_nul(member)) return true;
    }
  }
  return false;
}

// The value at the cursor, from its tokens.
json::Value rebuild(json::ValidTextCursor& cursor) {
  using Kind = json::ValidTextCursor::Kind;
  switch (cursor.peek()) {
    case Kind::boolean: return cursor.boolean();
    case Kind::number: {
      auto n = json::parse(cursor.number());
      if (!n) std::abort();
      return *n;
    }
    case Kind::string: return cursor.string();
    case Kind::array: {
      json::Value out = json::Value::array();
      cursor.enter_array();
      while (cursor.next_item()) out.push_back(rebuild(cursor));
      return out;
    }
    case Kind::object: {
      json::Value out = json::Value::object();
      cursor.enter_object();
      std::string name;
      while (cursor.next_member(name)) {
        const std::string key = name;
        out[key] = rebuild(cursor);  // a repeated name keeps its first place and its last value
      }
      return out;
    }
    case Kind::null: cursor.skip(); return nullptr;
    case Kind::end: break;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ParseError error;
  auto value = json::parse(text, &error);

  json::ParseError in_place_error;
  json::ArrayInPlace spot{"files"};
  auto in_place = json::parse_in_place(text, spot, &in_place_error);
  if (in_place.has_value() != value.has_value()) std::abort();

  if (!value) {
    // Lines count from 1; column 0 is the place before a line's first byte (an input that ends
    // there, such as the empty one, reads "at line 1 column 0").
    if (error.line == 0) std::abort();
    if (in_place_error.message() != error.message()) std::abort();
    return 0;
  }
  auto again = json::parse(json::write(*value));
  if (!again || json::write(*again) != json::write(*value)) std::abort();

  if (spot.found) {
    if (spot.offset + spot.length > text.size()) std::abort();
    const std::string_view array_text = text.substr(spot.offset, spot.length);
    json::ValidTextCursor cursor(array_text);
    json::Value array = rebuild(cursor);
    if (cursor.peek() != json::ValidTextCursor::Kind::end) std::abort();
    if (!array.is_array() || array.size() != spot.items || holds_nul(array) != spot.holds_nul) std::abort();
    (*in_place)["files"] = std::move(array);
  }
  if (json::write(*in_place) != json::write(*value)) std::abort();
  return 0;
}
