// Time, text and body rules of projects: purge times, ISO 8601 times, upload paths, literal ILIKE
// patterns, the JavaScript order of object keys and the checks of a project's body members.
#include "projects/project_rules.h"

#include "core/body.h"
#include "core/field_errors.h"
#include "core/js_order.h"
#include "core/trim.h"
#include "text/time.h"

#include <algorithm>

namespace kovra {

namespace {

bool is_one_of(const json::Value& v, std::initializer_list<std::string_view> options) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(options.begin(), options.end(), s) != options.end();
}

}  // namespace

std::string format_iso_millis(std::int64_t unix_millis) { return platform::text::utc_iso_millis(unix_millis); }

UploadUrl parse_upload_url(const json::Value& value) {
  if (value.is_null()) return {UploadUrl::Kind::clear, {}};
  if (!value.is_string()) return {UploadUrl::Kind::invalid, {}};
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty()) return {UploadUrl::Kind::clear, {}};
  constexpr std::string_view prefix = "/uploads/";
  auto invalid = UploadUrl{UploadUrl::Kind::invalid, {}};
  if (s.size() < prefix.size() + 36 || s.compare(0, prefix.size(), prefix) != 0) return invalid;
  std::size_t i = prefix.size();
  for (std::size_t k = 0; k < 36; ++k, ++i) {
    char c = s[i];
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-')) return invalid;
  }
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

bool is_valid_project_category(const json::Value* value) {
  if (!value || value->is_null()) return true;
  return is_one_of(*value, {"", "DEV", "GAME", "MUSIC", "OTHER", "COMMUNITY", "EDUCATION"});
}

bool optional_text_ok(const json::Value& body, std::string_view key, std::size_t min, std::size_t max) {
  return body_text_length_ok(body, key, min, max);
}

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
  if (s.size() < 2 || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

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

void fail_first(const std::vector<std::pair<const char*, bool>>& checks) {
  FieldErrors errors;
  for (const auto& [field, ok] : checks) {
    if (!ok) push_field_error(errors, field, {RuleOutcome{false, std::nullopt}});
  }
  check_fields(std::move(errors));
}

}  // namespace kovra
