// The pure rules of the community module: invite codes as typed and as stored, whether an invite
// can still be used, and the fields of a join or of a new organization.
#pragma once

#include "core/error.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// Trims Unicode white space, upper-cases (full mapping, no locale) and drops every white-space
// character that is left.
std::string normalize_invite_code(std::string_view code);

// The usability checks of an invite, the first failure winning: 400 INVITE_REVOKED, 400
// INVITE_EXPIRED (expiry strictly before the present millisecond), 400 INVITE_FULL.
void check_invite_usable(bool revoked, std::optional<std::int64_t> expires_at_millis,
                         std::optional<std::int32_t> max_uses, std::int32_t use_count);

// The body of the join routes: "code" a text of 6 to 20 counted characters, else 400
// VALIDATION_ERROR with the field "code".
struct JoinCode {
  std::string code;  // as sent
  static JoinCode read(const json::Value& body);
};

// The organization a project is created in (POST /projects; the project itself is read by
// ProjectCreation): "organizationId" when it is a text that is not empty. Never refused.
struct ProjectOrganizationChoice {
  std::optional<std::string> organization_id;
  static ProjectOrganizationChoice read(const json::Value& body);
};

// A new organization: "name" a text of 2 to 60 counted characters, then "slug" (is_slug); the
// 400 VALIDATION_ERROR names the first that fails.
struct NewOrganization {
  std::string name;  // trimmed of Unicode white space
  std::string slug;
  static NewOrganization read(const json::Value& body);
};
// The 409 SLUG_TAKEN of an organization address in use.
ApiError slug_taken_error();

// An organization's address: 2 to 40 characters of a-z, 0-9 and "-".
bool is_slug(const json::Value* value);
// A text of `minimum` to `maximum` counted characters.
bool is_text_of_count(const json::Value* value, std::size_t minimum, std::size_t maximum);

}  // namespace kovra
