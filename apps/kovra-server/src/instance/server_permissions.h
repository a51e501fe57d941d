// Server administration: the server permissions, their guards and the event that tells a user
// of them.
#pragma once

#include "core/state.h"
#include "instance/server_perm_key.h"
#include "json/json.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The server permissions, in the order in which every list of them is reported.
struct ServerPermissionInfo {
  ServerPermKey id;
  std::string_view label;
  std::string_view description;
};
const std::vector<ServerPermissionInfo>& server_permission_catalogue();
// The seven codes in catalogue order.
std::vector<std::string> all_server_permissions();
// True when one of the codes opens the server administration panel (a "server." code).
bool includes_staff_permission(const std::vector<std::string>& codes);

// The operations below answer a database failure with the 500 ApiError (cause logged).

// The user's effective server permissions in catalogue order: all of them for an owner or a
// holder of server.admin, else the stored catalogue codes; project.create also when the
// instance setting "projectCreation" is "everyone".
std::vector<std::string> server_permissions_of(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);

// The guards of the administration routes; each returns the caller's effective permissions.
// 403 SERVER_FORBIDDEN "Bu işlem için "<label>" sunucu yetkisi gerekli." (marked safe, with
// "permission") unless the user holds `code`.
std::vector<std::string> require_server_permission(const std::shared_ptr<pg::Pool>& db, const std::string& user_id,
                                                   ServerPermKey code);
// 403 SERVER_FORBIDDEN "Sunucu yönetimine erişimin yok." (marked safe) without a "server." code.
std::vector<std::string> require_server_staff(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);
// 403 PROJECT_CREATE_FORBIDDEN (marked safe) without project.create.
void require_project_creation(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);
// 404 USER_NOT_FOUND "Kişi bulunamadı." when no user has the id.
void require_user_exists(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);
// In this order: 404 USER_NOT_FOUND, 409 SELF_TARGET "Kendini <verb>.", 403 OWNER_PROTECTED
// "Sunucu sahibini <verb>.".
void guard_server_target(const std::shared_ptr<pg::Pool>& db, const std::string& caller_id,
                         const std::string& target_id, std::string_view verb);

// Sends "server:permissions" {"serverPermissions"} with the user's effective permissions to the
// user's room. Never fails: a failed computation sends nothing.
void emit_server_permissions(const AppState& state, const std::string& user_id);
// The same for every listed user, their permissions read in one statement.
void emit_server_permissions(const AppState& state, const std::vector<std::string>& user_ids);

}  // namespace kovra
