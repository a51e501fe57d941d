// Time and text rules of projects: purge times, ISO 8601 times, upload paths, literal ILIKE
// patterns and the JavaScript order of object keys.
#include "projects/project_rules.h"

#include "core/js_order.h"
#include "text/time.h"

namespace kovra {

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

}  // namespace kovra
