// The statements of the server permissions: the owner test, the granted codes, the facts of
// several users in one round trip, and whether a user exists.
#pragma once

#include "core/state.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

// The operations below answer a database failure with the 500 ApiError (cause logged).

// A user with the server role 'ADMIN' or the role 'OWNER' in any organization.
bool is_server_owner(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);
// The user's "ServerPermission" values as stored, in the database's order.
std::vector<std::string> granted_server_permissions(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);

// What decides a user's server permissions.
struct PermissionFacts {
  bool owner = false;
  bool everyone_creates = false;
  std::vector<std::string> held;
};
// The facts of every listed user in one round trip: one row per granted code (a single row with
// a null code for a user without any), each with the owner test and the "projectCreation"
// setting. Users in the order listed, each once.
std::vector<std::pair<std::string, PermissionFacts>> permission_facts(const std::shared_ptr<pg::Pool>& db,
                                                                      const std::vector<std::string>& user_ids);

// Whether a user has the id.
bool user_exists(const std::shared_ptr<pg::Pool>& db, const std::string& user_id);

}  // namespace kovra
