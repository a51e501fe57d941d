// The input rules that roles and user groups share: the handle, name, description and colour of
// a body, the label fields of an update, and the guard of the built-in roles.
#pragma once

#include "core/error.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

inline constexpr std::string_view ROLE_HANDLE_MESSAGE =
    "Rol kimliği yalnızca küçük harf, rakam, tire ve alt çizgi içerebilir.";

// Handle (2-24 characters of a-z, 0-9, "_", "-", not starting with "_" or "-"), name (2-40),
// description (at most 160) and color (at most 20). In partial mode handle and name are checked
// only when present and not null. Throws 400 VALIDATION_ERROR.
void validate_role_or_group_input(const json::Value& body, bool partial, std::string_view handle_message);

// 409 EVERYONE_PROTECTED "Herkes rolü <action>." / FOUNDER_PROTECTED "Kurucu rolü <action>.".
void ensure_role_editable(bool everyone, bool founder, std::string_view action);

// What an update of a role or a user group writes: each label that the body gives, the others
// kept as stored.
struct LabelEdit {
  std::optional<std::string> handle;  // the new handle
  std::optional<std::string> name;    // the new name
  bool description_given = false;     // the description becomes `description` (none clears it)
  std::optional<std::string> description;
  bool color_given = false;  // the colour becomes `color` (none clears it)
  std::optional<std::string> color;
};

// The body of an update of a role or a user group. Reading it runs validate_role_or_group_input
// (partial); a null handle, name, description or color is kept, to be refused where the update's
// checks place it (refuse_cleared_handle after the lookup, refuse_cleared_labels after the
// handle's checks).
struct LabelledPatch {
  bool handle_cleared = false;
  std::optional<std::string> handle;         // trimmed and ASCII lower-cased, when given as text
  std::optional<std::string> cleared_label;  // the first of name, description, color sent as null
  LabelEdit edit;                            // name, description and colour; the handle left to the update

  static LabelledPatch read(const json::Value& body, std::string_view handle_message);
  // 400 VALIDATION_ERROR naming "handle" when the handle was sent as null.
  void refuse_cleared_handle() const;
  // 400 VALIDATION_ERROR naming the first of name, description and color sent as null.
  void refuse_cleared_labels() const;
};

// A new role or user group: validate_role_or_group_input (not partial), then the handle trimmed
// and ASCII lower-cased, the name trimmed, the description and colour trimmed (none when empty).
struct LabelledCreation {
  std::string handle;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
  static LabelledCreation read(const json::Value& body, std::string_view handle_message);
};

// The members to add to a user group: "userIds" an array of at most 200 texts, else 400
// VALIDATION_ERROR for "userIds".
struct UserGroupMemberIds {
  std::vector<std::string> user_ids;
  static UserGroupMemberIds read(const json::Value& body);
};

// A role's permissions: "permissions" as parse_permission_list reads it, none when absent or null;
// any other value that is not an array is 400 VALIDATION_ERROR for "permissions", so that a
// client's mistake never clears the role.
struct RolePermissionList {
  std::vector<std::string> permissions;
  static RolePermissionList read(const json::Value& body);
};

// The 409 HANDLE_IS_USER of a user group's handle that reads as a member's user name.
ApiError handle_is_user_error();

}  // namespace kovra
