// Time, text and body rules of projects: purge times, ISO 8601 times, upload paths, literal ILIKE
// patterns, the JavaScript order of object keys and the checks of a project's body members.
#include "projects/project_rules.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "core/js.h"
#include "core/js_order.h"
#include "core/trim.h"
#include "text/time.h"

#include <algorithm>

namespace kovra {

namespace {

// The match is exact and case-sensitive, so "dev" is not "DEV". Anything that is not a string,
// null included, gives false, which is why callers that allow null test for it first.
bool is_one_of(const json::Value& v, std::initializer_list<std::string_view> options) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(options.begin(), options.end(), s) != options.end();
}

}  // namespace

std::string format_iso_millis(std::int64_t unix_millis) { return platform::text::utc_iso_millis(unix_millis); }

// Null and "" both mean that the image is to be removed. Anything else must be a whole upload
// path, checked piece by piece: prefix, 36-character name, optional extension. The result is
// returned rather than thrown, so the caller decides how to answer an invalid one.
UploadUrl parse_upload_url(const json::Value& value) {
  if (value.is_null()) return {UploadUrl::Kind::clear, {}};
  if (!value.is_string()) return {UploadUrl::Kind::invalid, {}};
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty()) return {UploadUrl::Kind::clear, {}};
  constexpr std::string_view prefix = "/uploads/";
  auto invalid = UploadUrl{UploadUrl::Kind::invalid, {}};
  // The prefix has 9 characters, so a path needs at least 45. Testing the size first keeps s[i] in
  // the loop below within the string.
  if (s.size() < prefix.size() + 36 || s.compare(0, prefix.size(), prefix) != 0) return invalid;
  std::size_t i = prefix.size();
  // Accepts lower-case hexadecimal digits and "-" in any position; an upper-case "A" is refused.
  // Afterwards i is 45, just past the name.
  for (std::size_t k = 0; k < 36; ++k, ++i) {
    char c = s[i];
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-')) return invalid;
  }
  // A path that ends right after the name has no extension and is accepted. With ".png" the size
  // is 49, so ext = 49 - 45 - 1 = 3; a lone "." gives 0 and is refused. Only letters and digits
  // may follow the dot, so neither a second dot nor a slash gets through.
  if (i < s.size()) {
    if (s[i] != '.') return invalid;
    std::size_t ext = s.size() - i - 1;
    if (ext < 1 || ext > 10) return invalid;
    for (++i; i < s.size(); ++i) {
      char c = s[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return invalid;
    }
  }
  return {UploadUrl::Kind::path, s};
}

std::string literal_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Each special character gets a backslash before it, so "50%_a" becomes "50\%\_a". The backslash
  // itself must be escaped too, or one in the text would change the meaning of the character after
  // it.
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::uint32_t> array_index_value(std::string_view name) { return js_array_index(name); }

bool compare_object_keys(std::string_view a, std::string_view b) {
  auto x = array_index_value(a);
  auto y = array_index_value(b);
  if (x && y) return *x < *y;
  return !x && y;
}

// Takes the pointer from find_member, where a null pointer stands for an absent member. The empty
// string passes here, and the readers turn it into no category.
bool is_valid_project_category(const json::Value* value) {
  if (!value || value->is_null()) return true;
  return is_one_of(*value, {"", "DEV", "GAME", "MUSIC", "OTHER", "COMMUNITY", "EDUCATION"});
}

bool optional_text_ok(const json::Value& body, std::string_view key, std::size_t min, std::size_t max) {
  return body_text_length_ok(body, key, min, max);
}

// The presence and type tests are needed because the length check alone accepts an absent or null
// member, as optional_text_ok relies on.
bool required_text_ok(const json::Value& body, std::string_view key, std::size_t min, std::size_t max) {
  const json::Value* v = find_member(body, key);
  return v && v->is_string() && body_text_length_ok(body, key, min, max);
}

bool optional_choice_ok(const json::Value& body, std::string_view key,
                        std::initializer_list<std::string_view> options) {
  const json::Value* v = find_member(body, key);
  return !v || v->is_null() || is_one_of(*v, options);
}

bool slug_ok(const json::Value& body) {
  const json::Value* v = find_member(body, "slug");
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  // The size is in bytes, which equals the number of characters for every slug that passes, since
  // the test below admits ASCII only.
  if (s.size() < 2 || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// "  a " gives "a" and "   " gives none. The result alone can't tell an absent member from a blank
// one, so ProjectUpdate keeps a separate `*_sent` flag beside it.
std::optional<std::string> trimmed_or_null(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = trim_text(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> string_or_null(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace {

// The 400 VALIDATION_ERROR naming the first field whose check failed; nothing when all passed.
void fail_first(const std::vector<std::pair<const char*, bool>>& checks) {
  FieldErrors errors;
  for (const auto& [field, ok] : checks) {
    if (!ok) push_field_error(errors, field, {RuleOutcome{false, std::nullopt}});
  }
  check_fields(std::move(errors));
}

// The count is taken before trimming, so a name of three spaces passes a minimum of 1 and is empty
// once trimmed_text has run. Readers of such names leave that case to their callers.
bool string_of_count(const json::Value* value, std::size_t minimum, std::size_t maximum) {
  if (!value || !value->is_string()) return false;
  const std::size_t n = text_length_count(value->get_ref<const std::string&>());
  return n >= minimum && n <= maximum;
}

bool absent_null_or_count(const json::Value* value, std::size_t minimum, std::size_t maximum) {
  return !value || value->is_null() || string_of_count(value, minimum, maximum);
}

// The value must already be known to be a string.
std::string trimmed_text(const json::Value& value) {
  return std::string(trim_text(value.get_ref<const std::string&>()));
}

}  // namespace

ProjectCreation ProjectCreation::read(const json::Value& body) {
  // This has to come before the reads below: they dereference "name" and "slug" without a test,
  // relying on the throw for a missing or mistyped one.
  fail_first({{"name", required_text_ok(body, "name", 2, 60)},
              {"slug", slug_ok(body)},
              {"description", optional_text_ok(body, "description", 0, 240)},
              {"engine", optional_choice_ok(body, "engine", {"UNITY", "GODOT", "UNREAL", "CUSTOM"})},
              {"visibility", optional_choice_ok(body, "visibility", {"PRIVATE", "PUBLIC"})},
              {"category", is_valid_project_category(find_member(body, "category"))},
              {"tagline", optional_text_ok(body, "tagline", 0, 120)}});
  ProjectCreation out;
  out.name = trimmed_text(*find_member(body, "name"));
  out.slug = find_member(body, "slug")->get<std::string>();
  out.description = trimmed_or_null(body, "description");
  out.engine = string_or_null(body, "engine");
  // Absent and null both end up as "PRIVATE".
  out.visibility = string_or_null(body, "visibility").value_or("PRIVATE");
  out.category = string_or_null(body, "category");
  if (out.category && out.category->empty()) out.category.reset();
  out.tagline = trimmed_or_null(body, "tagline");
  return out;
}

ProjectUpdate ProjectUpdate::read(const json::Value& body) {
  const json::Value* name = find_member(body, "name");
  const json::Value* library = find_member(body, "libraryEnabled");
  const json::Value* category = find_member(body, "category");
  // The blank test is separate because the length alone would let "   " through, and the project
  // would then be renamed to an empty text.
  const bool name_ok = !name || name->is_null() ||
                       (name->is_string() && body_text_length_ok(body, "name", 2, 60) &&
                        !trim_text(name->get_ref<const std::string&>()).empty());
  fail_first({{"name", name_ok},
              {"description", optional_text_ok(body, "description", 0, 4000)},
              {"libraryEnabled", !library || library->is_null() || library->is_boolean()},
              {"visibility", optional_choice_ok(body, "visibility", {"PUBLIC", "PRIVATE"})},
              {"category", is_valid_project_category(category)},
              {"tagline", optional_text_ok(body, "tagline", 0, 120)}});
  ProjectUpdate out;
  if (name && name->is_string()) out.name = trimmed_text(*name);
  // A null "libraryEnabled" counts as sent with the value false, so it switches the library off,
  // whereas leaving the member out keeps the stored setting.
  out.library_sent = library != nullptr;
  out.library_enabled = library && library->is_boolean() && library->get<bool>();
  out.visibility = string_or_null(body, "visibility");
  out.category_sent = category != nullptr;
  out.category = string_or_null(body, "category");
  if (out.category && out.category->empty()) out.category.reset();
  out.tagline_sent = find_member(body, "tagline") != nullptr;
  out.tagline = trimmed_or_null(body, "tagline");
  out.description_sent = find_member(body, "description") != nullptr;
  out.description = trimmed_or_null(body, "description");
  // An invalid path does not throw here; it stays in the result as Kind::invalid for the route to
  // judge. An absent member leaves the optional empty, which differs from Kind::clear.
  if (const json::Value* cover = find_member(body, "coverUrl")) out.cover = parse_upload_url(*cover);
  if (const json::Value* icon = find_member(body, "iconUrl")) out.icon = parse_upload_url(*icon);
  const json::Value* channel = find_member(body, "defaultChannelId");
  out.default_channel_sent = channel != nullptr;
  // Null and "" leave the id empty while default_channel_sent is true, which together mean
  // clearing the default channel. Other values are not refused by type but turned into text, so
  // the number 5 becomes "5".
  if (channel && !channel->is_null() && !(channel->is_string() && channel->get_ref<const std::string&>().empty())) {
    out.default_channel_id = js_string(*channel);
  }
  return out;
}

NewChannel NewChannel::read(const json::Value& body) {
  const json::Value* category = find_member(body, "categoryId");
  const json::Value* name = find_member(body, "name");
  const json::Value* type = find_member(body, "type");
  // The lambda runs only once `type` is known to be a string, because && stops at the first false
  // operand.
  const bool type_ok = type && type->is_string() && [&] {
    const auto& t = type->get_ref<const std::string&>();
    return t == "TEXT" || t == "VOICE" || t == "FORUM" || t == "ANNOUNCEMENT";
  }();
  FieldErrors errors;
  push_field_error(errors, "categoryId", {RuleOutcome{category && category->is_string(), std::nullopt}});
  push_field_error(errors, "name", {RuleOutcome{string_of_count(name, 1, 40), std::nullopt}});
  push_field_error(errors, "type", {RuleOutcome{type_ok, std::nullopt}});
  // Throws if any of the three failed, so the pointers dereferenced in the return are non-null and
  // hold strings.
  check_fields(std::move(errors));
  return {category->get<std::string>(), trimmed_text(*name), type->get<std::string>()};
}

ChannelChange ChannelChange::read(const json::Value& body) {
  const json::Value* name = find_member(body, "name");
  const json::Value* topic = find_member(body, "topic");
  FieldErrors errors;
  push_field_error(errors, "name", {RuleOutcome{absent_null_or_count(name, 1, 40), std::nullopt}});
  push_field_error(errors, "topic", {RuleOutcome{absent_null_or_count(topic, 0, 240), std::nullopt}});
  check_fields(std::move(errors));
  ChannelChange out;
  if (name && name->is_string()) out.name = trimmed_text(*name);
  // A null name passes the checks above and is only recorded, so that the route can test the
  // caller's rights before refuse_null_name() answers with the error.
  out.name_null = name && name->is_null();
  out.topic_sent = topic != nullptr;
  out.topic_null = topic && topic->is_null();
  if (topic && topic->is_string()) {
    // A blank topic leaves `topic` empty with topic_sent true and topic_null false. That is how
    // clearing the topic differs from sending null, which refuse_null_topic() rejects.
    std::string text = trimmed_text(*topic);
    if (!text.empty()) out.topic = std::move(text);
  }
  return out;
}

void ChannelChange::refuse_null_name() const {
  if (name_null) throw invalid_field("name");
}

void ChannelChange::refuse_null_topic() const {
  if (topic_null) throw invalid_field("topic");
}

NewChannelCategory NewChannelCategory::read(const json::Value& body) {
  const json::Value* name = find_member(body, "name");
  // Throws directly, as there is only one field to check. A name of spaces passes and comes out
  // empty.
  if (!string_of_count(name, 1, 32)) throw invalid_field("name");
  return {trimmed_text(*name)};
}

// This and the three functions below return the error without throwing it; the caller has to
// throw.
ApiError channel_name_invalid() {
  return with_field(api_error(409, "CHANNEL_NAME_INVALID", "Geçerli bir kanal adı gir."), "name");
}
ApiError channel_name_taken() {
  return with_field(api_error(409, "CHANNEL_NAME_TAKEN", "Bu kategoride aynı isimde bir kanal var."), "name");
}
ApiError category_name_invalid() {
  return with_field(api_error(409, "CATEGORY_NAME_INVALID", "Geçerli bir kategori adı gir."), "name");
}
ApiError category_name_taken() {
  return with_field(api_error(409, "CATEGORY_NAME_TAKEN", "Aynı isimde bir kategori zaten var."), "name");
}

}  // namespace kovra
