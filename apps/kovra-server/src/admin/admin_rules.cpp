// The readers of the administration routes' bodies.
#include "admin/admin_rules.h"

#include "access/perm.h"
#include "core/body.h"
#include "core/field_errors.h"

#include <cmath>

namespace kovra {

namespace {

constexpr std::size_t MAX_BAN_REASON = 240;

// Absent, null, or a number without a fractional part within minimum..maximum.
bool whole_number_in(const json::Value& body, std::string_view key, double minimum, double maximum) {
  const json::Value* value = find_member(body, key);
  if (!value || value->is_null()) return true;
  if (!value->is_number()) return false;
  const double number = value->get<double>();
  // For 1 to 1000, 5.0 passes while 2.5, 0 and 1001 fail. The bounds also keep the later
  // conversion to an integer in range.
  return std::isfinite(number) && std::floor(number) == number && number >= minimum && number <= maximum;
}

// Does not check the type or range itself. Call it only after whole_number_in has passed and
// check_fields has returned.
std::optional<std::int64_t> whole_number(const json::Value& body, std::string_view key) {
  const json::Value* value = find_member(body, key);
  if (!value || value->is_null()) return std::nullopt;
  return static_cast<std::int64_t>(value->get<double>());
}

}  // namespace

OrganizationRename OrganizationRename::read(const json::Value& body) {
  FieldErrors errors;
  // A missing name passes here and comes back as none. The caller answers that case with
  // organization_name_required.
  push_field_error(errors, "name", {RuleOutcome{body_text_length_ok(body, "name", 2, 60), {}}});
  check_fields(std::move(errors));
  return {body_trimmed_string(body, "name")};
}

ApiError organization_name_required() {
  return with_field(api_error(400, "NAME_REQUIRED", "Kuruluş adı boş olamaz."), "name");
}

AccessSwitch AccessSwitch::read(const json::Value& body) {
  const json::Value* visible = find_member(body, "visible");
  FieldErrors errors;
  // A missing field fails as well, since the null test comes first.
  push_field_error(errors, "visible", {RuleOutcome{visible && visible->is_boolean(), {}}});
  // Must come before the return, which dereferences `visible`: a missing or non-boolean field
  // throws here.
  check_fields(std::move(errors));
  return {visible->get<bool>()};
}

MemberPermissionLists MemberPermissionLists::read(const json::Value& body) {
  MemberPermissionLists out;
  out.allow = parse_permission_list(find_member(body, "allow"));
  out.deny = parse_permission_list(find_member(body, "deny"));
  // Runs after both lists are parsed: allow {a, b} and deny {b, c} leave deny {c}.
  std::erase_if(out.deny, [&](const std::string& key) { return contains(out.allow, key); });
  return out;
}

BanReason BanReason::read(const json::Value& body) {
  FieldErrors errors;
  // The minimum of 0 lets an empty reason through.
  push_field_error(errors, "reason", {RuleOutcome{body_text_length_ok(body, "reason", 0, MAX_BAN_REASON), {}}});
  check_fields(std::move(errors));
  return {body_trimmed_string(body, "reason")};
}

NewProjectInvite NewProjectInvite::read(const json::Value& body) {
  FieldErrors errors;
  // The order of these two calls decides which error is reported when both fields are wrong:
  // "maxUses" comes first.
  push_field_error(errors, "maxUses", {{whole_number_in(body, "maxUses", 1, 1000), std::nullopt}});
  push_field_error(errors, "expiresInDays", {{whole_number_in(body, "expiresInDays", 1, 365), std::nullopt}});
  check_fields(std::move(errors));
  NewProjectInvite out;
  // The narrowing loses nothing, because the value was checked to be at most 1000.
  if (auto n = whole_number(body, "maxUses")) out.max_uses = static_cast<std::int32_t>(*n);
  out.expires_in_days = whole_number(body, "expiresInDays");
  return out;
}

}  // namespace kovra
