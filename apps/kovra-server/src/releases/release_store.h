// The statements of release rows: one release's JSON and columns, the lists, the draft's creation,
// edits, publishing and the live mark, deletion, the install reports, and the project rows that
// the release routes read and write.
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

namespace json = platform::json;

// The operations below answer a database failure with the 500 ApiError (cause logged), unless
// they say otherwise.

// The project a release route works in.
struct ReleaseProject {
  std::string id;
  std::string name;
};

// One column's text of a row as the database gave it, read in place: a stored manifest is as large
// as the body that created it, and is not copied.
class RowText {
 public:
  RowText() = default;
  RowText(pg::Row row, std::size_t column) : row_(std::move(row)), column_(column) {}
  std::string_view text() const { return row_.text(column_); }

 private:
  pg::Row row_;
  std::size_t column_ = 0;
};

// --- projects --------------------------------------------------------------------------------

// The project with that id in the organization, unless it is deleted.
std::optional<ReleaseProject> find_live_project(const AppState& state, const std::string& project_id,
                                                const std::string& organization_id);
// The project's name, deleted or not.
std::optional<std::string> find_project_name(const AppState& state, const std::string& project_id);
// Turns the project's library on ("libraryEnabled") when it is off, "updatedAt" `now`.
void enable_project_library(const AppState& state, const std::string& project_id, const std::string& now);

// --- one release of a project ----------------------------------------------------------------

// The release's JSON.
std::optional<json::Value> find_release_json(const AppState& state, const std::string& project_id,
                                             const std::string& release_id);
// Whether the project has the release.
bool release_exists(const AppState& state, const std::string& project_id, const std::string& release_id);
// Its channel.
std::optional<std::string> find_release_channel(const AppState& state, const std::string& project_id,
                                                const std::string& release_id);

// The columns that a release's number and channel are checked against.
struct ReleaseNaming {
  std::string status;
  std::string channel;
  std::string version;
};
std::optional<ReleaseNaming> find_release_naming(const AppState& state, const std::string& project_id,
                                                 const std::string& release_id);

// What an install report records of its release.
struct ReleaseVersion {
  std::string id;
  std::string channel;
  std::string version;
};
std::optional<ReleaseVersion> find_release_version(const AppState& state, const std::string& project_id,
                                                   const std::string& release_id);

// Its status and whether it is the live one of its channel.
struct ReleaseLiveState {
  std::string status;
  bool live = false;
};
std::optional<ReleaseLiveState> find_release_live_state(const AppState& state, const std::string& project_id,
                                                        const std::string& release_id);

// Its status and its stored manifest (JSON text).
struct StoredManifest {
  std::string status;
  RowText manifest;
};
std::optional<StoredManifest> find_stored_manifest(const AppState& state, const std::string& project_id,
                                                   const std::string& release_id);

// What the deletion of a release needs to know of it first.
struct ReleaseRemoval {
  std::string channel;
  std::string version;
  std::string status;
  bool live = false;
};
std::optional<ReleaseRemoval> find_release_removal(const AppState& state, const std::string& project_id,
                                                   const std::string& release_id);
// Deletes the release's row; its chunk references go with it. False when it is gone already.
bool delete_release_row(const AppState& state, const std::string& release_id);
// The newest published release of the channel, to be made live when the live one goes.
std::optional<std::string> find_live_successor(const AppState& state, const std::string& project_id,
                                               const std::string& channel);

// --- lists -----------------------------------------------------------------------------------

// The releases' JSON except the archived ones, of one channel when `channel` is given: the
// unpublished first, then the newest publication first, then the newest creation first.
std::vector<json::Value> list_release_json(const AppState& state, const std::string& project_id,
                                           const std::optional<std::string>& channel);
// The published release that is live (the latest made live), of one channel when `channel` is
// given.
std::optional<json::Value> find_live_release_json(const AppState& state, const std::string& project_id,
                                                  const std::optional<std::string>& channel);
// The newest published release, of one channel when `channel` is given.
std::optional<json::Value> find_newest_release_json(const AppState& state, const std::string& project_id,
                                                    const std::optional<std::string>& channel);

// --- the diff --------------------------------------------------------------------------------

// A release as a diff compares it: its publication time as ISO 8601 text (which goes back into a
// statement and reads back the same whatever the session's DateStyle) and its stored manifest.
struct DiffRelease {
  std::string id;
  std::string version;  // empty for the release compared
  std::string channel;
  std::string status;
  std::optional<std::string> published_at;
  RowText manifest;
};
// The release compared (without its version).
std::optional<DiffRelease> find_diff_release(const AppState& state, const std::string& project_id,
                                             const std::string& release_id);
// A release named to compare against, unless it is archived.
std::optional<DiffRelease> find_diff_against(const AppState& state, const std::string& project_id,
                                             const std::string& release_id);
// Where a diff looks for the release before: in the channel of the release compared, or in any.
enum class DiffScope { same_channel, any_channel };
// The newest published release other than `release_id`, published before `published_at` (when
// given), in the scope.
std::optional<DiffRelease> find_diff_previous(const AppState& state, DiffScope scope, const std::string& project_id,
                                              const std::string& channel, const std::string& release_id,
                                              const std::optional<std::string>& published_at);

// --- creation --------------------------------------------------------------------------------

// The release of that channel and version, as a new creation meets it.
struct ExistingRelease {
  std::string id;
  std::string status;
  std::string created_by_id;
  RowText manifest;
};
std::optional<ExistingRelease> find_release_by_version(const AppState& state, const std::string& project_id,
                                                       const std::string& channel, const std::string& version);

// A new draft's row.
struct NewRelease {
  std::string id;
  std::string project_id;
  std::string channel;
  std::string version;
  std::optional<std::string> notes;
  std::string executable;
  std::optional<std::string> launch_args;
  std::string platform;
  bool overlay = true;
  std::int64_t total_size = 0;
  std::int64_t file_count = 0;
  std::int64_t chunk_count = 0;
  std::string manifest;  // the stored text
  std::string created_by_id;
  std::string created_at;  // a timestamp parameter, also "updatedAt"
};
// The insert's values of a new draft, built once: the stored manifest is moved in, never copied.
pg::Params new_release_values(NewRelease release);
// Inside the creating transaction: the draft's row, of values made by new_release_values.
void insert_release(pg::Session& tx, const pg::Params& values);
// Runs `write`, whose first statement is insert_release, in one transaction of the pool; false,
// with nothing written, when a release of the project holds the channel and version already (one
// created since the caller looked).
bool write_new_release(const AppState& state, const std::function<void(pg::Transaction&)>& write);

// --- edits -----------------------------------------------------------------------------------

// Whether another release of the project has that channel and version.
bool release_version_taken(const AppState& state, const std::string& project_id, const std::string& channel,
                           const std::string& version);

// An edit of a release: each part changes only when it is set.
struct ReleaseEdit {
  bool set_notes = false;
  std::optional<std::string> notes;  // none clears them
  bool set_overlay = false;
  bool overlay = false;
  bool set_launch_args = false;
  std::optional<std::string> launch_args;  // none clears them, in the stored manifest too
  bool rename = false;
  std::string channel;
  std::string version;
};
// What an edit did.
enum class ReleaseEditOutcome {
  written,
  version_taken,  // a rename to a channel and version that another release of the project holds
  not_written,    // a rename of a release that is no longer a draft, or a release that is gone
};
// Applies the edit, "updatedAt" now; a rename only while the release is a draft.
ReleaseEditOutcome update_release_row(const AppState& state, const std::string& release_id, const ReleaseEdit& edit);

// --- publishing and the live mark ------------------------------------------------------------

// Publishes the release while it is a draft, "publishedAt" `now`; false when it was not a draft.
bool publish_draft(const AppState& state, const std::string& project_id, const std::string& release_id,
                   const std::string& now);
// Whether a published release of the channel is live.
bool channel_has_live_release(const AppState& state, const std::string& project_id, const std::string& channel);
// Inside a transaction: takes the channel's lock (held until it ends, so that the hand-overs of
// one channel come one after the other), clears its live mark and sets it on the release, at
// `now`; false when the release's row is gone.
bool move_live_mark(pg::Session& tx, const std::string& project_id, const std::string& channel,
                    const std::string& release_id, const std::string& now);

// The members of the organization.
std::vector<std::string> organization_member_ids(const AppState& state, const std::string& organization_id);
// The release's post on the project's hub, by `author_id`; false when it could not be written (the
// failure is dropped).
bool insert_release_post(const AppState& state, const std::string& project_id, const std::string& author_id,
                         const std::string& release_id, const std::string& content);

// --- installs --------------------------------------------------------------------------------

// One device's install report.
struct InstallReport {
  std::string project_id;
  std::string user_id;
  std::string device_id;
  ReleaseVersion release;
  std::string status;
  pg::Param pinned;  // NULL keeps the stored flag
  std::optional<std::string> client_version;
  bool launched = false;
  std::int64_t play_seconds = 0;
};
// Records the report (the device's row made or updated, its play time added up) and returns the
// install's JSON.
json::Value record_release_install(const AppState& state, const InstallReport& report);
// The project's installs that are not removed, the latest update first, as a JSON array.
json::Value release_installs_json(const AppState& state, const std::string& project_id);

}  // namespace kovra
