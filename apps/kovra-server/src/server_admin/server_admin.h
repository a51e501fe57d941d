// Server administration: the process-wide set of banned users.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/state.h"

namespace kovra {

// BANNED_USERS: filled at start-up and changed by every ban and unban.
class BannedUsers {
 public:
  bool contains(const std::string& user_id) const;
  void insert(const std::string& user_id);
  void erase(const std::string& user_id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> ids_;
};

BannedUsers& banned_users();
bool is_server_banned(const std::string& user_id);

// Reads every "userId" of "ServerBan" into the set; throws the database client's error.
void load_server_bans(const std::shared_ptr<pg::Pool>& db);

// The server permissions, in the order in which every list of them is reported.
struct ServerPermissionInfo {
  std::string_view id;
  std::string_view label;
  std::string_view description;
};
const std::vector<ServerPermissionInfo>& server_permission_catalogue();

// The operations below answer a database failure with the 500 ApiError (cause logged).

// A user with the server role 'ADMIN' or the role 'OWNER' in any organization.
bool is_server_owner(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);
// The user's "ServerPermission" values as stored, in the database's order.
std::vector<std::string> granted_server_permissions(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);
// The user's effective server permissions in catalogue order: all of them for an owner or a
// holder of server.admin, else the stored catalogue codes; project.create also when the
// instance setting "projectCreation" is "everyone".
std::vector<std::string> server_permissions_of(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);

// Puts a user who belongs to no organization into the oldest one as a 'MEMBER'; does nothing
// when the user already belongs to one or no organization exists.
void join_default_organization(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);
// The same on an open transaction (or a leased connection).
void join_default_organization(pg::Session& db, const std::string& user_id);

}  // namespace kovra
