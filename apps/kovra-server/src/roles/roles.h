// Roles of a project: the role JSON, the input rules shared with user groups, the guard of the
// built-in roles, the change notices and the role routes.
#pragma once

#include "access/scope.h"
#include "core/state.h"
#include "http/router.h"
#include "json/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace kovra {

class Frame;  // access/route_table.h

namespace json = platform::json;
namespace http = platform::http;

// The select-list expression that builds the RoleJson of a "Role" row `r`.
extern const char* const ROLE_JSON_SQL;

inline constexpr std::string_view ROLE_HANDLE_MESSAGE =
    "Rol kimliği yalnızca küçük harf, rakam, tire ve alt çizgi içerebilir.";

struct LoadedRole {
  json::Value json;  // RoleJson
  std::string handle;
  bool everyone = false;
  bool founder = false;
};

// 404 ROLE_NOT_FOUND "Rol bulunamadı." unless the role belongs to the project.
LoadedRole load_role_json(const AppState& state, const std::string& project_id, const std::string& role_id);
bool is_role_handle_taken(const AppState& state, const std::string& project_id, const std::string& handle);

// Handle (2-24 characters of a-z, 0-9, "_", "-", not starting with "_" or "-"), name (2-40),
// description (at most 160) and color (at most 20). In partial mode handle and name are checked
// only when present and not null. Throws 400 VALIDATION_ERROR.
void validate_role_or_group_input(const json::Value& body, bool partial, std::string_view handle_message);

// 409 EVERYONE_PROTECTED "Herkes rolü <action>." / FOUNDER_PROTECTED "Kurucu rolü <action>.".
void ensure_role_editable(bool everyone, bool founder, std::string_view action);

// "roles:changed" {"organizationId", "projectId"} to the online members of the scope's project.
void emit_roles_changed(const AppState& state, const ProjectScope& scope);
// "permissions:changed" {"organizationId", "projectId", "permissions"} to each distinct user,
// with that user's effective permissions now; users who are no longer members are skipped.
// Never fails.
void emit_permissions_changed(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::vector<std::string>& user_ids);
// Who holds the role now: every member for the everyone role, else its direct holders and the
// members of its linked groups (repeats kept). Empty when the role is gone or a read fails.
std::vector<std::string> read_role_holders(const AppState& state, const std::string& project_id,
                                           const std::string& role_id);
// read_role_holders, then emit_permissions_changed. Never fails.
void notify_role_holders(const AppState& state, const std::string& organization_id, const std::string& project_id,
                         const std::string& role_id);

// Route handlers (registered under the three scope prefixes).
http::Response list_roles(Frame& f, AppState& state);
http::Response create_role(Frame& f, AppState& state);
http::Response update_role(Frame& f, AppState& state);
http::Response delete_role(Frame& f, AppState& state);
http::Response set_role_permissions(Frame& f, AppState& state);
http::Response add_role_member(Frame& f, AppState& state);
http::Response remove_role_member(Frame& f, AppState& state);
http::Response link_role_group(Frame& f, AppState& state);
http::Response unlink_role_group(Frame& f, AppState& state);

http::Router roles_router(const AppState& state);

}  // namespace kovra
