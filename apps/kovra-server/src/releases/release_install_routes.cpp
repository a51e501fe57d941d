// The install reports of a release's users and their list.
#include "core/body.h"
#include "core/response.h"
#include "releases/chunk_tasks.h"
#include "releases/release_routes.h"
#include "releases/release_store.h"
#include "stream/emit.h"

namespace kovra::release_routes {

// Stores what a client reports about an installed release and gives publishers the stored reports
// of a project. Both handlers take the ids from the path and call ensure_release_store before
// their queries. Reporting needs read access to the project's releases, while the list goes
// through require_publisher and is fetched by project id alone.
Response report_release_install(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  const ReportedInstall& in = f.checked<ReportedInstall>();
  ensure_release_store(state);
  find_release_project(state, path.organization_id, path.project_id, path.user_id);
  if (!may_read(release_access(state, path.project_id, path.user_id))) {
    throw api_error(404, "PERMISSION_DENIED", "Sürüm indirme yetkin yok.");
  }
  std::optional<ReleaseVersion> release = find_release_version(state, path.project_id, path.release_id);
  if (!release) throw release_not_found();
  // NULL keeps the stored flag.
  const pg::Param pinned_flag = in.pinned ? pg::Param(*in.pinned) : pg::Param();
  // `release` is moved into the record here, so it must not be read after this statement.
  const json::Value install =
      record_release_install(state, {path.project_id, path.user_id, in.device_id, std::move(*release), in.status,
                                     pinned_flag, in.client_version, in.launched, in.play_seconds});
  // A report without play time or a launch, such as a bare status change, is stored without
  // sending an event.
  if (in.play_seconds > 0 || in.launched) {
    emit_to_project(state, OrganizationId(path.organization_id), ProjectId(path.project_id),
                    events::hub_changed(path.project_id, "playtime"));
  }
  return json_ok(install);
}

Response list_release_installs(Frame& f, const AppState& state) {
  const ReleasePath path = read_release_path(f);
  ensure_release_store(state);
  require_publisher(state, path);
  return json_ok(json_object({{"installs", release_installs_json(state, path.project_id)}}));
}

}  // namespace kovra::release_routes
