// Statements of projects: the ProjectJson, the member's list, the rows a new project starts with
// (the project, its owner, its two roles, the founder's role membership, a first invite), the
// slugs in use, the update, the recycle bin, and the lock of a project's layout.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The select-list expression that builds the ProjectJson of a "Project" row `p`.
extern const char* const PROJECT_JSON_SQL;

// The ProjectJson of the organization's live projects that the user is a member of, the last
// updated first.
json::Value list_member_projects(const AppState& state, const std::string& organization_id, const std::string& user_id);

// The owner of the organization's live project; none when there is no such project.
std::optional<std::string> find_live_project_owner(const AppState& state, const std::string& project_id,
                                                   const std::string& organization_id);

// Puts the project in the recycle bin: deleted at `deleted_at`, purged at `purge_at` (milliseconds
// since 1970, UTC), updated now.
void bin_project(const AppState& state, const std::string& project_id, std::int64_t deleted_at, std::int64_t purge_at);

// The slugs of the organization's projects that are `base` or start with `stem`.
std::unordered_set<std::string> find_taken_slugs(const AppState& state, const std::string& organization_id,
                                                 const std::string& base, const std::string& stem);

// A new "Project" row, created and updated at `created_at` ("YYYY-MM-DD HH:MM:SS.mmm").
struct NewProject {
  std::string id;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  std::optional<std::string> engine;
  std::string owner_id;
  std::string organization_id;
  std::string created_at;
  std::string visibility;
  std::optional<std::string> category;
  std::optional<std::string> tagline;
};
// Inserts the project on `tx` and returns its ProjectJson.
json::Value insert_project(pg::Session& tx, const NewProject& project);
// The owner's "ProjectMember" row (role OWNER).
void insert_project_owner(pg::Session& tx, const std::string& project_id, const std::string& user_id,
                          const std::string& joined_at);

// A role a new project starts with, created and updated at `created_at`.
struct NewProjectRole {
  std::string organization_id;
  std::string project_id;
  std::string handle;
  std::string name;
  std::string description;
  std::string color;
  bool everyone = false;
  bool founder = false;
  std::vector<std::string> permissions;
  std::string created_by_id;
  std::string created_at;
};
// Inserts the role with a new id unless the project has one with its handle, or is already an
// everyone or founder role like it.
void insert_project_role(pg::Session& tx, const NewProjectRole& role);
// Makes the user a member of the project's founder role (nothing when already one).
void insert_founder_membership(pg::Session& tx, const std::string& project_id, const std::string& user_id,
                               const std::string& added_at);

// Inserts one "ProjectInvite" row on `db` (a pooled connection or an open transaction) with a
// new id, "useCount" 0 and "createdAt" now; no expiry or no use limit when absent. Returns the
// new invite's id. A database failure (a clash on the unique code included) propagates.
std::string create_project_invite(platform::pg::Session& db, const std::string& code, const std::string& project_id,
                                  const std::string& created_by_id, std::optional<std::int64_t> expires_at_millis,
                                  std::optional<std::int32_t> max_uses);

// What a project update writes: each field whose flag is set takes its value (a cleared one
// none); the name and the visibility when present; "updatedAt" now when `writes`.
struct ProjectChanges {
  bool library = false;
  bool library_enabled = false;
  bool description = false;
  std::optional<std::string> new_description;
  bool cover = false;
  std::optional<std::string> cover_path;
  bool icon = false;
  std::optional<std::string> icon_path;
  bool default_channel = false;
  std::optional<std::string> default_channel_id;
  bool writes = false;
  std::optional<std::string> name;
  std::optional<std::string> visibility;
  bool category = false;
  std::optional<std::string> new_category;
  bool tagline = false;
  std::optional<std::string> new_tagline;
};
// Writes the changes in one statement and returns the project's ProjectJson.
json::Value update_project_row(const AppState& state, const std::string& project_id, const ProjectChanges& changes);

// Takes the project's transaction-scoped advisory lock on `tx`, which serialises the changes that
// test the project's layout before they write it (the default channel set, categories, document
// folders, the default board and the last board).
void lock_project_layout(pg::Session& tx, const std::string& project_id);

}  // namespace kovra
