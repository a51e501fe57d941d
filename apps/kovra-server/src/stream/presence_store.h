// The statements of presence: the users' stored status and preference, the writes of changed
// statuses and of a preference, and the relations a user's presence audience follows from.
#pragma once

#include "core/state.h"
#include "pg/pg.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovra {

// A user's stored "status" and "statusPreference".
struct StoredPresence {
  std::string status;
  std::string preference;
};
// The rows of the users that have one, by id.
std::unordered_map<std::string, StoredPresence> read_presence_rows(const AppState& state,
                                                                   const std::vector<std::string>& user_ids);
// The same within `tx`, the rows locked for update in the order of their ids.
std::unordered_map<std::string, StoredPresence> lock_presence_rows(pg::Session& tx,
                                                                   const std::vector<std::string>& user_ids);
// Stores each user's status (a "UserStatus" name), the lists paired by position; on the pool or
// within `tx`.
void write_presence_statuses(const AppState& state, const std::vector<std::string>& user_ids,
                             const std::vector<std::string>& statuses);
void write_presence_statuses(pg::Session& tx, const std::vector<std::string>& user_ids,
                             const std::vector<std::string>& statuses);

// The user's "statusPreference"; none without a row.
std::optional<std::string> read_presence_preference(const AppState& state, const std::string& user_id);
// The "statusPreference" of each of the users that has a row, by id.
std::unordered_map<std::string, std::string> read_presence_preferences(const AppState& state,
                                                                       const std::vector<std::string>& user_ids);
// Stores the user's "statusPreference".
void write_presence_preference(const AppState& state, const std::string& user_id, const std::string& preference);

// In one statement, what the presence audiences of `users` among the `online` ones follow from,
// as rows of three texts: ('P', user, project) for each live project of a user, ('M', project,
// member) for the members of those projects, ('F', requester, addressee) for each accepted
// friendship of a user. With few users online only the online members are looked up, by their
// ids; otherwise each project's member rows are read in one range (and matched to the online users
// by the caller), so that the cost follows the projects' members and the online users, never their
// product, whatever plan the database caches.
std::vector<pg::Row> read_presence_relations(const AppState& state, const std::vector<std::string>& users,
                                             const std::vector<std::string>& online);

}  // namespace kovra
