// The pure rules of the community module: invite codes, their usability, and the fields of joins
// and of new organizations.
#include "community/community_rules.h"

#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "core/utf8.h"

namespace kovra {

// This only tests and does not count a use. An empty expiry or limit skips its test. An expiry
// equal to the present millisecond still passes, while a limit is reached at equality: with a
// limit of 5, a count of 4 passes and 5 is refused.
void check_invite_usable(bool revoked, std::optional<std::int64_t> expires_at, std::optional<std::int32_t> max_uses,
                         std::int32_t use_count) {
  if (revoked) throw api_error(400, "INVITE_REVOKED", "Bu davet kodu iptal edilmiş.");
  if (expires_at && *expires_at < now_millis()) throw api_error(400, "INVITE_EXPIRED", "Bu davetin süresi dolmuş.");
  if (max_uses && use_count >= *max_uses) throw api_error(400, "INVITE_FULL", "Bu davetin kullanım sınırı dolmuş.");
}

std::string normalize_invite_code(std::string_view code) {
  const std::string upper = unicode_upper(trim_unicode_ws(code));
  std::string out;
  out.reserve(upper.size());
  for (std::size_t pos = 0; pos < upper.size();) {
    const std::size_t start = pos;
    // next_code_point moves `pos` past the character, which is why the loop header has no step of
    // its own. The bytes from `start` to `pos` are copied as one piece, so a multi-byte character
    // is never split. "ab cd" ends as "ABCD".
    const char32_t c = next_code_point(upper, pos);
    if (is_unicode_white_space(c)) continue;
    out.append(upper, start, pos - start);
  }
  return out;
}

JoinCode JoinCode::read(const json::Value& body) {
  const json::Value* code = find_member(body, "code");
  // A missing or non-text "code" fails this test too, so the pointer can be dereferenced below.
  if (!is_text_of_count(code, 6, 20)) throw invalid_field("code");
  return {code->get<std::string>()};
}

ProjectOrganizationChoice ProjectOrganizationChoice::read(const json::Value& body) {
  return {body_string(body, "organizationId")};
}

NewOrganization NewOrganization::read(const json::Value& body) {
  const json::Value* name = find_member(body, "name");
  const json::Value* slug = find_member(body, "slug");
  FieldErrors errors;
  push_field_error(errors, "name", {RuleOutcome{is_text_of_count(name, 2, 60), std::nullopt}});
  push_field_error(errors, "slug", {RuleOutcome{is_slug(slug), std::nullopt}});
  // Both outcomes are collected before this call, name first, and that order decides which field
  // the error names. It throws if either failed, so `name` and `slug` are known to be texts
  // afterwards.
  check_fields(std::move(errors));
  return {std::string(trim_unicode_ws(name->get_ref<const std::string&>())), slug->get<std::string>()};
}

ApiError slug_taken_error() {
  return with_field(api_error(409, "SLUG_TAKEN", "Bu kuruluş adresi zaten kullanılıyor."), "slug");
}

bool is_slug(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const auto& s = value->get_ref<const std::string&>();
  // The size is in bytes, which equals the character count for every accepted value, since the
  // loop refuses anything outside ASCII.
  if (s.size() < 2 || s.size() > 40) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_text_of_count(const json::Value* value, std::size_t minimum, std::size_t maximum) {
  if (!value || !value->is_string()) return false;
  const std::size_t n = text_length_count(value->get_ref<const std::string&>());
  // Both bounds are inclusive.
  return n >= minimum && n <= maximum;
}

}  // namespace kovra
