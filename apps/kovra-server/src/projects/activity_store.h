// Statements of the activity feed: the ActivityJson, the users a text's mentions reach, the writer
// of "Activity" rows, the feed's entries with their unread count, and marking entries read.
#pragma once

#include "core/state.h"
#include "json/json.h"
#include "projects/activity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The select-list expression that builds the ActivityJson of an "Activity" row `a`.
extern const char* const ACTIVITY_JSON_SQL;

// The condition that keeps an "Activity" row `a` whose project (if any) still has its recipient
// as a member and is not in the recycle bin.
extern const char* const ACTIVITY_VISIBLE_SQL;

// The user ids the handles reach in one project, in two statements on one connection: members
// whose user name lower-cased is a handle, then the members of the project's user groups whose
// handle is one; each id once.
std::vector<std::string> find_mentioned_users(const AppState& state, const std::string& organization_id,
                                              const std::string& project_id, const std::vector<std::string>& handles);

// Writes one record with `preview` on the pool and returns its ActivityJson; none when the insert
// gave no row. A database failure propagates.
std::optional<json::Value> insert_activity(const AppState& state, const NewActivity& record,
                                           const std::string& preview);

// The user's visible entries in the organization, the newest first, at most `limit`.
json::Value list_activity_items(const AppState& state, const std::string& organization_id, const std::string& user_id,
                                std::int64_t limit);
// The number of the user's visible unread entries in the organization.
std::int64_t count_unread_activity(const AppState& state, const std::string& organization_id,
                                   const std::string& user_id);

// Marks the user's unread entries in the organization read now.
void set_all_activity_read(const AppState& state, const std::string& organization_id, const std::string& user_id);
// Marks the user's entry read now (nothing when it is not the user's).
void set_activity_read(const AppState& state, const std::string& activity_id, const std::string& user_id);

}  // namespace kovra
