// The bodies of the administration routes and their readers: each reader throws the 400
// VALIDATION_ERROR of the first failed field, in the order listed.
#pragma once

#include "core/error.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// An organization's new name: "name" absent, null or a text of 2 to 60 counted characters.
struct OrganizationRename {
  std::optional<std::string> name;  // trimmed; none when absent, null or empty once trimmed
  static OrganizationRename read(const json::Value& body);
};
// The 400 NAME_REQUIRED of an organization renamed without a name (checked after the caller's
// rights).
ApiError organization_name_required();

// A project or channel access switch: "visible" a JSON boolean.
struct AccessSwitch {
  bool visible = false;
  static AccessSwitch read(const json::Value& body);
};

// A member's own permission lists: "allow" and "deny", arrays whose text entries are permission
// keys (anything else is no list and gives an empty one). Never refused. A key in both is
// allowed.
struct MemberPermissionLists {
  std::vector<std::string> allow;  // normalized as parse_permission_list
  std::vector<std::string> deny;   // the same, without the keys of `allow`
  static MemberPermissionLists read(const json::Value& body);
};

// A ban: "reason" absent, null or a text of at most 240 counted characters.
struct BanReason {
  std::optional<std::string> reason;  // trimmed; none when absent, null or empty once trimmed
  static BanReason read(const json::Value& body);
};

// A new invite: "maxUses" absent, null or a whole number of 1 to 1000, then "expiresInDays" absent,
// null or a whole number of 1 to 365.
struct NewProjectInvite {
  std::optional<std::int32_t> max_uses;
  std::optional<std::int64_t> expires_in_days;
  static NewProjectInvite read(const json::Value& body);
};

}  // namespace kovra
