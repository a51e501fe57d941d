// The statements of chat groups and their members: the group JSON built by the database, the
// group and its members as the gate reads them, the lists, creation, member rows, names and read
// marks.
//
// Every function here runs its statements one by one on the pool, or on the lease or transaction
// it is given; a database failure throws the internal error (500, cause logged).
#pragma once

#include "core/state.h"
#include "groups/group_rules.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The select list of one ChatGroupJson per "ChatGroup" row g, seen by the user bound as $1: with
// `counts` off "unread" is 0 and "lastMessage" null.
std::string chat_group_json_sql(bool counts);

// On `db`: the caller's group of that organization, then its members (by the time they joined,
// then id); none when it is not one of his groups there.
std::optional<LoadedGroup> find_chat_group(pg::Session& db, const std::string& group_id,
                                           const std::string& organization_id, const std::string& caller_id);

// The group's ChatGroupJson without counts for the viewer; the internal error when the group is
// gone.
json::Value chat_group_json(const AppState& state, const std::string& group_id, const std::string& viewer_id);

// Which of the viewer's groups in the organization a list holds: the home groups, all of them, or
// those of one project.
enum class GroupListing { home, all, project };
// The rows of the viewer's groups (ChatGroupJson with counts), most recently updated first;
// `project_id` is read for GroupListing::project only.
std::vector<pg::Row> list_chat_group_rows(const AppState& state, GroupListing listing, const std::string& viewer_id,
                                          const std::string& organization_id, const std::string& project_id);

// Whether a group with that id exists.
bool chat_group_exists(const AppState& state, const std::string& group_id);

// The display names of the users, in the order the database gives.
std::vector<std::string> user_display_names(const AppState& state, const std::vector<std::string>& user_ids);

// In the caller's transaction: the group row, created and updated at `now` (a timestamp
// parameter), a home group when it has no project; and one member row, created at `now`.
void insert_chat_group(pg::Session& tx, const std::string& group_id, const std::string& organization_id,
                       const std::string& name, const std::string& creator_id,
                       const std::optional<std::string>& project_id, const std::string& now);
void insert_chat_group_member(pg::Session& tx, const std::string& group_id, const std::string& user_id,
                              const std::string& now);

// Adds the user's member row, created now, unless he has one (within `tx`).
void add_chat_group_member(pg::Session& tx, const std::string& group_id, const std::string& user_id);
// The ids of the group's members, in the order the database gives.
std::vector<std::string> chat_group_member_ids(const AppState& state, const std::string& group_id);
// Deletes the user's member row.
void delete_chat_group_member(const AppState& state, const std::string& group_id, const std::string& user_id);
// Deletes the group when no member row is left; whether it did.
bool delete_chat_group_if_empty(const AppState& state, const std::string& group_id);

// Moves the group's "updatedAt" to now.
void touch_chat_group(const AppState& state, const std::string& group_id);
// Sets the group's name (as given) and moves its "updatedAt" to now (on the pool, or within `tx`).
void set_chat_group_name(const AppState& state, const std::string& group_id, const std::string& name);
void set_chat_group_name(pg::Session& tx, const std::string& group_id, const std::string& name);

// Sets the member's last-read time of the group to now.
void record_group_read_mark(const AppState& state, const std::string& group_id, const std::string& user_id);

}  // namespace kovra
