// The releases router and what the release routes share: the release JSON, the project and
// rights checks, and the reading of a Range header.
#include "releases/releases.h"

#include "access/perm.h"
#include "access/scope.h"
#include "core/body.h"
#include "core/header_text.h"
#include "core/query.h"
#include "core/trim.h"
#include "releases/release_routes.h"

#include <algorithm>
#include <cmath>

namespace kovra {

namespace release_routes {

// The result is filled by position, the caller's id first and then the organization, project and
// release of the path. All four are ids of the same kind, so a change of order here would swap
// them without notice.
ReleasePath read_release_path(const Frame& f) {
  return {f.caller.sub, f.param("organizationId"), f.param("projectId"), f.param("releaseId")};
}

// Gives back the project it had to look up anyway, so a route that passes this gate needs no
// second query for its name.
ReleaseProject require_publisher(const AppState& state, const ReleasePath& path) {
  // The membership in the organization's project, read once with its roles and groups; the
  // answers keep their order (not a member, no live project, no right).
  const ProjectAccess access = load_project_member_access(state, ProjectId(path.project_id),
                                                          OrganizationId(path.organization_id), UserId(path.user_id));
  ReleaseProject project = live_release_project(state, path.organization_id, path.project_id);
  if (!access.has(perm::RELEASE_PUBLISH)) throw build_permission_denied_error(perm::RELEASE_PUBLISH);
  return project;
}

// An absent member and one of another type both come back as an empty string, so a caller cannot
// tell either from a member that really is "".
std::string text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = find_member(value, key);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

// The publish right is enough by itself: a publisher reads releases without holding the download
// right.
bool may_read(const ReleaseAccess& access) { return access.can_publish || access.can_download; }

}  // namespace release_routes

ApiError release_not_found() { return api_error(404, "RELEASE_NOT_FOUND", "Sürüm bulunamadı."); }

ReleaseProject live_release_project(const AppState& state, const std::string& organization_id,
                                    const std::string& project_id) {
  // find_live_project takes the project id first, while this function takes the organization id
  // first. Both are plain strings, so a swap would compile and simply find nothing.
  auto project = find_live_project(state, project_id, organization_id);
  if (!project) throw api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı.");
  return std::move(*project);
}

ReleaseProject find_release_project(const AppState& state, const std::string& organization_id,
                                    const std::string& project_id, const std::string& user_id) {
  // Membership is checked before the lookup, so a caller who fails it is answered without the
  // project row being read.
  require_project_member(state, ProjectId(project_id), OrganizationId(organization_id), UserId(user_id));
  return live_release_project(state, organization_id, project_id);
}

ReleaseAccess release_access(const AppState& state, const std::string& project_id, const std::string& user_id) {
  const ProjectAccess access = load_project_access(state, ProjectId(project_id), UserId(user_id));
  // The order follows the fields of ReleaseAccess, publish before download; both are bools, so
  // exchanging them would compile and hand out the wrong right.
  return {access.has(perm::RELEASE_PUBLISH), access.has(perm::RELEASE_DOWNLOAD)};
}

json::Value load_release_json(const AppState& state, const std::string& project_id, const std::string& release_id) {
  auto release = find_release_json(state, project_id, release_id);
  if (!release) throw release_not_found();
  return std::move(*release);
}

// Works in doubles, which hold whole numbers exactly up to 2^53, and converts to integers only at
// the end. The early returns differ on purpose: a header that is ignored yields `whole`, one that
// was understood as a request but cannot be met yields `refused`.
ByteRange select_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  ByteRange whole;
  if (!header || header->empty()) return whole;
  if (!is_visible_ascii_or_tab(*header)) return whole;
  ByteRange refused;
  refused.kind = ByteRange::Kind::unsatisfiable;
  const auto captures = byte_range_pattern().match(js_trim(*header));
  if (!captures) return refused;
  const std::optional<double> first = capture_str(*captures, 1);
  const std::optional<double> second = capture_str(*captures, 2);
  const double s = static_cast<double>(size);
  double start = 0;
  double end = 0;
  if (!first) {
    // The suffix form "bytes=-N" needs a finite N above zero, so "bytes=-0" is refused.
    if (!second || !std::isfinite(*second) || *second <= 0) return refused;
    // With a size of 1000, "bytes=-200" gives 800 to 999. "bytes=-5000" asks for more than there
    // is and is held at 0, giving the whole 0 to 999.
    start = std::max(s - *second, 0.0);
    end = s - 1;
  } else {
    start = *first;
    // A missing or non-finite end means up to the last byte, and a larger one is cut to it: with a
    // size of 1000, both "bytes=900-" and "bytes=900-5000" give 900 to 999.
    end = !second || !std::isfinite(*second) ? s - 1 : std::min(*second, s - 1);
    // A start equal to the size is already past the last byte, so "bytes=1000-" of 1000 bytes is
    // refused, as is a reversed range such as "bytes=5-2".
    if (start < 0 || start >= s || (second && std::isfinite(*second) && start > *second)) return refused;
  }
  // Catches a suffix range of an empty file: with size 0, "bytes=-5" gives start 0 and end -1,
  // which must not reach the unsigned conversion below.
  if (end < 0) return refused;
  ByteRange part;
  part.kind = ByteRange::Kind::part;
  part.start = static_cast<std::uint64_t>(start);
  // The end is the last byte itself, so 800 to 999 is 200 bytes, end - start + 1.
  part.end = static_cast<std::uint64_t>(end);
  return part;
}

platform::http::Router releases_router(const AppState& state) {
  const std::string base = std::string(ORG_PROJECT_PREFIX) + "/releases";
  const std::string one = base + "/{releaseId}";
  using namespace release_routes;
  RouteTable routes(state);
  routes.get(base, "list_releases", list_releases).bearer().path();
  routes.post(base, "create_release", create_release).bearer().path().json_text();
  routes.get(base + "/latest", "get_latest_release", get_latest_release).bearer().path();
  routes.get(base + "/installs", "list_release_installs", list_release_installs).bearer().path();
  // A chunk is downloaded by its hash under the project, with no release in the path, while its
  // upload below names the release it is for.
  routes.get(base + "/chunks/{hash}", "download_release_chunk", download_release_chunk).bearer().path();
  routes.get(one, "get_release", get_release).bearer().path();
  routes.patch(one, "update_release", update_release).bearer().path().json_body<ReleasePatch>();
  routes.del(one, "delete_release", delete_release).bearer().path();
  routes.get(one + "/manifest", "get_release_manifest", get_release_manifest).bearer().path();
  routes.get(one + "/diff", "get_release_diff", get_release_diff).bearer().path();
  routes.post(one + "/missing", "check_missing_chunks", check_missing_chunks)
      .bearer()
      .path()
      .json_body<MissingChunksQuery>();
  routes.streamed("PUT", one + "/chunks/{hash}", "upload_release_chunk", upload_release_chunk).bearer().path();
  routes.post(one + "/publish", "publish_release", publish_release).bearer().path().no_body();
  routes.post(one + "/live", "set_release_live", set_release_live).bearer().path().no_body();
  routes.post(one + "/installed", "report_release_install", report_release_install)
      .bearer()
      .path()
      .json_body<ReportedInstall>();
  return routes.build();
}

}  // namespace kovra
