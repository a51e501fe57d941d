// The bodies of the server administration routes and their readers.
#pragma once

#include "core/error.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// A setting as sent: its value, or the 400 the route answers when it comes to write it (the
// settings before it are written by then).
struct SettingValue {
  std::string value;
  std::optional<ApiError> refusal;
  // The value, or throws the refusal.
  const std::string& take() const;
};

// The server's settings, each absent or read: "registrationPolicy" ("open" or "invite") and
// "projectCreation" ("everyone" or "permission"), else 400 VALIDATION_FAILED "<field>: <first> |
// <second>"; "name" a text of 2 to 60 code points once trimmed of white space, else 400
// NAME_REQUIRED.
struct ServerSettingsChange {
  std::optional<SettingValue> registration_policy;
  std::optional<SettingValue> project_creation;
  std::optional<SettingValue> name;  // trimmed
  static ServerSettingsChange read(const json::Value& body);
};

// A server ban: "reason" a text trimmed of white space, cut to 300 code points; none when empty or
// not a text. Never refused.
struct ServerBan {
  std::optional<std::string> reason;
  static ServerBan read(const json::Value& body);
};

// A user's server permissions: "permissions" an array, else 400 VALIDATION_FAILED "permissions
// dizi olmalı."; its texts that are codes of the catalogue, each once, in the order sent.
struct ServerPermissionGrant {
  std::vector<std::string> permissions;
  static ServerPermissionGrant read(const json::Value& body);
};

// A project's new owner: "userId" as a text (empty for anything else). Never refused.
struct ProjectOwnerTransfer {
  std::string user_id;
  static ProjectOwnerTransfer read(const json::Value& body);
};

}  // namespace kovra
