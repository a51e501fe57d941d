// Request bodies as JSON objects, and the getters that read their members.
#include "core/body.h"

#include "core/body_in_place.h"
#include "core/field_errors.h"
#include "core/js.h"
#include "core/trim.h"
#include "core/utf8.h"

#include <limits>

namespace kovra {

namespace {

// Searches depth first and stops at the first hit; object keys count as well as texts. Numbers,
// booleans and null cannot hold a character and fall to the default.
bool holds_nul(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string: return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    case json::Value::value_t::array:
      for (const auto& item : value.get_ref<const json::Array&>()) {
        if (holds_nul(item)) return true;
      }
      return false;
    case json::Value::value_t::object:
      for (const auto& [key, member] : value.get_ref<const json::Object&>()) {
        if (key.find('\0') != std::string::npos || holds_nul(member)) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

json::Value read_json_body(http::Request& request) {
  if (request.body_state != http::BodyState::complete) {
    throw api_error(400, "INVALID_BODY", "Gövde okunamadı.");
  }
  // The bytes move into a local that lives until parsing ends. A moved-from string has unspecified
  // contents, so the clear is what guarantees that the request's body is empty afterwards.
  std::string bytes = std::move(request.body);
  request.body.clear();
  return parse_json_body(bytes);
}

namespace {

// parse_json_body with the reader given: `read(error)` parses the bytes. A member for which
// `left_nul(key)` is true holds U+0000 in the part of it that was left in the text.
template <class Read, class LeftNul>
json::Value parse_body_with(std::string_view bytes, Read read, LeftNul left_nul) {
  // An empty body never enters the loop and so counts as blank. A character outside these five,
  // such as a vertical tab, makes the body non-blank and goes to the reader.
  bool blank = true;
  for (char c : bytes) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') {
      blank = false;
      break;
    }
  }
  if (blank) return json::Value::object();

  json::ParseError error;
  std::optional<json::Value> value = read(&error);
  if (!value) throw json_fault_error(error);
  // Valid JSON of another kind, such as [1,2] or 5, is no error here: it becomes an empty object,
  // and the getters then see every member as absent.
  if (!value->is_object()) return json::Value::object();
  // No text of the database can hold U+0000: a member that carries one anywhere is refused here.
  for (const auto& [key, member] : value->get_ref<const json::Object&>()) {
    if (left_nul(key) || holds_nul(member)) check_fields({FieldError{key, std::nullopt}});
  }
  return std::move(*value);
}

}  // namespace

ApiError json_fault_error(const json::ParseError& fault) {
  json::Value body = json::Value::object();
  json::append_member(body, "message", fault.message());
  json::append_member(body, "error", "Bad Request");
  json::append_member(body, "statusCode", 400);
  return ApiError(400, std::move(body));
}

json::Value parse_json_body(std::string_view bytes) {
  return parse_body_with(
      bytes, [bytes](json::ParseError* error) { return json::parse(bytes, error); },
      [](const std::string&) { return false; });
}

namespace {

// parse_json_body with one member left where it lies in `bytes`; `left_nul` says whether that
// member's text holds U+0000.
template <class InPlace, class LeftNul>
json::Value parse_in_place_with(std::string_view bytes, InPlace& in_place, LeftNul left_nul) {
  // Reset here because a blank body returns before the reader runs; without this, an `in_place`
  // used for an earlier body would still claim a found value.
  in_place.found = false;
  return parse_body_with(
      bytes, [bytes, &in_place](json::ParseError* error) { return json::parse_in_place(bytes, in_place, error); },
      left_nul);
}

}  // namespace

json::Value parse_json_body_in_place(std::string_view bytes, json::StringInPlace& in_place) {
  return parse_in_place_with(bytes, in_place, [](const std::string&) { return false; });
}

json::Value parse_json_body_in_place(std::string_view bytes, json::ArrayInPlace& in_place) {
  // The array itself was not built, so holds_nul sees only the empty array in its place and the
  // reader's own flag has to be asked. The key comparison makes the refusal name this member and
  // not another one.
  return parse_in_place_with(bytes, in_place, [&in_place](const std::string& key) {
    return in_place.found && in_place.holds_nul && key == in_place.key;
  });
}

// A linear search that gives the first match. The pointer leads into `value`, so it is good only
// while `value` lives and is not changed.
const json::Value* find_member(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const auto& [k, v] : value.get_ref<const json::Object&>()) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

const std::string* string_member(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

}  // namespace

// The view points into `body` and must not outlive it. Absent and empty look the same here;
// body_str_9 tells them apart.
std::string_view body_str(const json::Value& body, std::string_view key) {
  const std::string* s = string_member(body, key);
  return s ? std::string_view(*s) : std::string_view();
}

std::optional<std::string_view> body_str_9(const json::Value& body, std::string_view key) {
  const std::string* s = string_member(body, key);
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::optional<std::string_view> body_avatar_url(const json::Value& body) { return body_str_9(body, "avatarUrl"); }

std::optional<std::string_view> body_trimmed_str(const json::Value& body, std::string_view key) {
  const std::string* s = string_member(body, key);
  if (!s) return std::nullopt;
  return trim_unicode_ws(*s);
}

std::optional<std::string> body_trimmed_string(const json::Value& body, std::string_view key) {
  auto t = body_trimmed_str(body, key);
  if (!t || t->empty()) return std::nullopt;
  return std::string(*t);
}

// Only a text of length zero is dropped: "  " comes back as it is, while body_trimmed_string gives
// none for it.
std::optional<std::string> body_string(const json::Value& body, std::string_view key) {
  const std::string* s = string_member(body, key);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// `out` starts as absent, so the early return reports a missing key. {"a": "x"} gives the text,
// while {"a": ""}, {"a": null} and {"a": 5} all give null.
NullableString body_nullable_string(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  NullableString out;
  if (!v) return out;
  if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
    out.kind = NullableString::Kind::text;
    out.text = v->get_ref<const std::string&>();
  } else {
    out.kind = NullableString::Kind::null;
  }
  return out;
}

std::optional<std::string> body_required_string(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v) return std::nullopt;
  // Tested before the type, because null is not a string either and would otherwise end as the
  // internal error and not as the 400.
  if (v->is_null()) throw invalid_field(key);
  if (!v->is_string()) throw type_error(key);
  return v->get_ref<const std::string&>();
}

// U+2764 U+FE0F counts 1, since the selector joins the code point before it. A selector at the
// very start counts 1, having nothing to join. U+2764 U+FE0F U+FE0F counts 2, because the second
// selector follows another selector.
std::size_t text_length_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  bool previous_exists = false;
  bool previous_selector = false;
  while (pos < text.size()) {
    char32_t cp = next_code_point(text, pos);
    bool selector = cp == 0xFE0E || cp == 0xFE0F;
    if (!(selector && previous_exists && !previous_selector)) ++count;
    previous_exists = true;
    previous_selector = selector;
  }
  return count;
}

// Checks length, not presence: an absent member passes even with a minimum of 1, so a required
// text needs a check of its own.
bool body_text_length_ok(const json::Value& body, std::string_view key, std::size_t minimum, std::size_t maximum) {
  const json::Value* v = find_member(body, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  std::size_t count = text_length_count(v->get_ref<const std::string&>());
  return minimum <= count && count <= maximum;
}

void refuse_null(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (v && v->is_null()) throw invalid_field(key);
}

json::Value json_object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : members) json::append_member(out, k, v);
  return out;
}

// Only absence and null select the fallback; false, 0 and "" are returned as they stand, unlike in
// json_truthy_field, which drops them.
json::Value json_field_or(const json::Value& value, std::string_view key, json::Value fallback) {
  const json::Value* v = find_member(value, key);
  if (!v || v->is_null()) return fallback;
  return *v;
}

std::optional<json::Value> json_truthy_field(const json::Value& value, std::string_view key) {
  const json::Value* v = find_member(value, key);
  if (!v || !js_truthy(*v)) return std::nullopt;
  return *v;
}

// A null `object` is turned into an empty object first, so a counter can start from nothing. A
// text, number, boolean or array is left untouched and the delta is dropped without an error.
void add_to_count(json::Value& object, std::string key, std::int64_t delta) {
  if (object.is_null()) object = json::Value::object();
  if (!object.is_object()) return;
  json::Value* member = nullptr;
  for (auto& [k, v] : object.get_ref<json::Object&>()) {
    if (k == key) {
      member = &v;
      break;
    }
  }
  std::int64_t current = 0;
  if (member) {
    // Signed and unsigned integers are stored apart, so each is read as its own type. An unsigned
    // value above the signed 64-bit maximum leaves `current` at 0, as a fraction or a text does.
    if (member->is_number_integer() && !member->is_number_unsigned()) {
      current = member->get<std::int64_t>();
    } else if (member->is_number_unsigned()) {
      std::uint64_t u = member->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        current = static_cast<std::int64_t>(u);
    }
  }
  json::Value next;
  // Two non-negative signed values add up to at most 2^64 - 2, which fits the unsigned type, so
  // this sum cannot wrap.
  if (current >= 0 && delta >= 0) {
    next = static_cast<std::uint64_t>(current) + static_cast<std::uint64_t>(delta);
  } else {
    std::int64_t sum;
    // At least one operand is negative here, so an overflow can only go downwards, and the minimum
    // is the right end to stop at: the minimum plus -1 stays the minimum.
    if (__builtin_add_overflow(current, delta, &sum)) sum = std::numeric_limits<std::int64_t>::min();
    // Keeps non-negative results unsigned, as in the branch above: 3 with a delta of -1 is stored
    // as an unsigned 2.
    if (sum >= 0) {
      next = static_cast<std::uint64_t>(sum);
    } else {
      next = sum;
    }
  }
  if (member) {
    *member = std::move(next);
  } else {
    json::append_member(object, std::move(key), std::move(next));
  }
}

std::optional<double> capture_str(const std::vector<std::optional<std::string_view>>& captures, std::size_t group) {
  // The bounds test has to come first, as it guards the indexing after it: group 3 of a vector
  // with 3 entries gives none.
  if (group >= captures.size() || !captures[group] || captures[group]->empty()) return std::nullopt;
  auto d = read_decimal_number(*captures[group]);
  if (!d) return std::numeric_limits<double>::infinity();
  return d;
}

}  // namespace kovra
