// The routes that edit and delete a release.
#include "core/body.h"
#include "core/response.h"
#include "releases/chunk_tasks.h"
#include "releases/release_manifest.h"
#include "releases/release_routes.h"
#include "releases/release_store.h"
#include "stream/emit.h"

namespace kovra::release_routes {

namespace {

// Edits or deletes one release of a project, after the publisher check and a lookup of its row. An
// edit tests a rename before writing, then reads the write's outcome, since the row may change in
// between. A deletion can also make a successor live, and it schedules a delayed store sweep
// before answering. Both emit a project event only for a published release.
json::Value ok_answer() { return json_object({{"ok", true}}); }

}  // namespace

Response update_release(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  const ReleasePatch& in = f.checked<ReleasePatch>();
  ensure_release_store(state);
  require_publisher(state, path);
  const std::optional<ReleaseNaming> row = find_release_naming(state, path.project_id, path.release_id);
  if (!row) throw release_not_found();
  // A field missing from the patch keeps its stored value, and renaming is judged by comparison:
  // sending version 1.2.0 to a release already at 1.2.0 is no rename, so it passes even when
  // published.
  const std::string new_channel = in.channel.value_or(row->channel);
  const std::string new_version = in.version.value_or(row->version);
  const bool renamed = new_channel != row->channel || new_version != row->version;
  // Built ahead because the check before the write and the outcome after it throw the same errors.
  const ApiError not_draft =
      api_error(409, "RELEASE_NOT_DRAFT", "Yayınlanmış sürümün numarası ve kategorisi değiştirilemez.");
  const ApiError version_exists =
      with_field(api_error(409, "RELEASE_VERSION_EXISTS", "Bu kategoride bu sürüm numarası kullanılıyor."), "version");
  if (renamed) {
    if (row->status != "DRAFT") throw not_draft;
    if (release_version_taken(state, path.project_id, new_channel, new_version)) throw version_exists;
  }
  // The checks above ran before the write: a rename that another one beat to the version, or
  // that a publication overtook, answers as it would a moment later.
  switch (update_release_row(state, path.release_id,
                             {in.set_notes, in.notes, in.overlay.has_value(), in.overlay.value_or(false),
                              in.set_launch_args, in.launch_args, renamed, new_channel, new_version})) {
    case ReleaseEditOutcome::written: break;
    case ReleaseEditOutcome::version_taken: throw version_exists;
    // Nothing written has three readings: the row is gone (404), a rename was refused (409), or,
    // without a rename, the release is answered as it stands.
    case ReleaseEditOutcome::not_written:
      if (!find_release_naming(state, path.project_id, path.release_id)) throw release_not_found();
      if (renamed) throw not_draft;
      break;
  }
  // Loaded after the write, so the answer and the event carry the stored state rather than the
  // patch.
  json::Value release = load_release_json(state, path.project_id, path.release_id);
  if (text_member(release, "status") == "PUBLISHED") {
    emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                    events::release_updated(path.project_id, release));
  }
  return json_ok(release);
}

Response delete_release(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  require_publisher(state, path);
  // Read before the row is deleted, because its status, channel, version and live flag decide what
  // follows.
  const std::optional<ReleaseRemoval> row = find_release_removal(state, path.project_id, path.release_id);
  if (!row) throw release_not_found();
  // Of two deletions at once, the one that finds the release gone answers as a moment later.
  if (!delete_release_row(state, path.release_id)) throw release_not_found();
  const std::string& channel = row->channel;
  if (row->status == "PUBLISHED") {
    emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                    events::release_deleted(path.project_id, path.release_id, channel, row->version));
  }
  if (row->live) {
    // Without a successor or a project name nothing is made live, and the deletion still succeeds.
    if (auto successor = find_live_successor(state, path.project_id, channel)) {
      if (auto project_name = find_project_name(state, path.project_id)) {
        make_release_live(state, path.organization_id, path.project_id, *project_name, *successor, path.user_id);
      }
    }
  }
  delayed_store_sweep(state.db, next_sweep_generation());
  return json_ok(ok_answer());
}

}  // namespace kovra::release_routes
