// The statements of the routes under /server: the server's counts and organization, its users,
// server bans and permissions, and the projects of every organization.
#pragma once

#include "core/state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

// to_char pattern of the times the database renders.
inline constexpr const char* DB_TIME = R"('YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')";

// --- users and the server ---

// The counts of the server overview.
struct ServerCounts {
  std::int64_t users = 0;
  std::int64_t banned = 0;
  std::int64_t projects = 0;          // not deleted
  std::int64_t deleted_projects = 0;  // in the recycle bin
  std::int64_t sessions = 0;          // not expired
  std::int64_t channels = 0;          // deleted ones included
};
std::optional<ServerCounts> count_server_overview(const AppState& state);

// The organization as a rename gives it back.
struct RenamedOrganization {
  std::string id;
  std::string name;
  std::string slug;
};
// Renames the organization (its "updatedAt" now); none when there is no such organization.
std::optional<RenamedOrganization> rename_server_organization(const AppState& state, const std::string& organization_id,
                                                              const std::string& name);

// The JSON text of the user list: the first 500 users by creation whose username, display name
// or e-mail address holds `term` (all of them when it is empty; the term is lower case, and so
// are the fields it is compared with), each marked online when his id is in `online`.
std::optional<std::string> list_server_users_json(const AppState& state, const std::string& term,
                                                  const std::vector<std::string>& online);

// Turns the user's two-factor sign-in off and forgets its secret.
void clear_user_two_factor(const AppState& state, const std::string& user_id);

// On `tx`: bans the user from the server; a ban he has already takes the new reason and banner.
void upsert_server_ban(pg::Session& tx, const std::string& user_id, const std::string& banned_by_id,
                       const std::optional<std::string>& reason);
void delete_server_ban(const AppState& state, const std::string& user_id);

// On `tx`: the user's server permission codes become `codes`; codes that stay keep their rows (and
// who granted them when), only missing ones are added, granted by `granted_by_id`.
void replace_server_permissions(pg::Session& tx, const std::string& user_id, const std::vector<std::string>& codes,
                                const std::string& granted_by_id);

// --- projects ---

// The "Project" row as the administration routes need it, deleted or not.
struct ServerProjectRow {
  std::optional<std::string> organization_id;
  std::string owner_id;
  std::optional<std::string> deleted_at;
  std::string name;
  std::string slug;
};
std::optional<ServerProjectRow> find_server_project(const std::shared_ptr<pg::Pool>& db, const std::string& project_id);

// The MemberProjectJson text of the project for the user, deleted or not; none when the project
// does not exist or the user is not a member.
std::optional<std::string> find_member_project_json(const std::shared_ptr<pg::Pool>& db, const std::string& project_id,
                                                    const std::string& user_id);

// Every project of an organization, live ones first, then newest first; each row's one column is
// the JSON text of a ServerProjectListEntry, "member" telling whether the user is one.
std::vector<pg::Row> list_server_project_rows(const AppState& state, const std::string& user_id);

// Puts the live project into the recycle bin, or takes the binned one out; the times are
// timestamp parameters. False, with nothing written, when the project is not (or no longer) in the
// state the change starts from.
bool move_project_to_bin(const AppState& state, const std::string& project_id, const std::string& deleted_at,
                         const std::string& purge_at);
bool restore_project_from_bin(const AppState& state, const std::string& project_id, const std::string& updated_at);

// Within `tx`: the user's member row of the project gets the 'OWNER' role.
void make_member_owner(pg::Session& tx, const std::string& project_id, const std::string& user_id);

// The JSON text {"id", "name", "slug", "role"} of the organization, "role" the user's there
// ('MEMBER' when he has none).
std::optional<std::string> find_organization_json_for(const AppState& state, const std::string& organization_id,
                                                      const std::string& user_id);

// The project's founder role, if it has one.
std::optional<std::string> find_project_founder_role(const AppState& state, const std::string& project_id);

// On `tx`: locks the project row and reads its primary owner; none when there is no such project.
std::optional<std::string> lock_project_owner(pg::Session& tx, const std::string& project_id);

}  // namespace kovra
