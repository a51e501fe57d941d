// The release routes' shared pieces: the path values of a route, the checks and texts that
// several routes use, and the handlers that the releases router registers.
#pragma once

#include "access/route_table.h"
#include "core/state.h"
#include "http/types.h"
#include "json/json.h"
#include "releases/release_rules.h"
#include "releases/releases.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::release_routes {

using Request = http::Request;
using Response = http::Response;

// The caller and the path values of a release route.
struct ReleasePath {
  std::string user_id;
  std::string organization_id;
  std::string project_id;
  std::string release_id;  // empty on routes without {releaseId}
};

ReleasePath read_release_path(const Frame& f);
// The project and the caller's release.publish right, as the writing routes check them.
ReleaseProject require_publisher(const AppState& state, const ReleasePath& path);
// Either of the two release rights lets the caller read releases.
bool may_read(const ReleaseAccess& access);

// The text of a JSON member, or empty when it is missing or not a text.
std::string text_member(const json::Value& value, std::string_view key);

// Moves the channel's live mark to the release and tells the project; the release's JSON.
json::Value make_release_live(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& project_name, const std::string& release_id,
                              const std::string& actor_id);

// Publishing (release_publish_routes.cpp).
Response publish_release(Frame& f, const AppState& state);
Response set_release_live(Frame& f, const AppState& state);
// Creation and the missing check (release_create_routes.cpp).
Response create_release(Frame& f, const AppState& state);
Response check_missing_chunks(Frame& f, const AppState& state);
// Reading (release_read_routes.cpp).
Response list_releases(Frame& f, const AppState& state);
Response get_latest_release(Frame& f, const AppState& state);
Response get_release(Frame& f, const AppState& state);
Response get_release_manifest(Frame& f, const AppState& state);
Response get_release_diff(Frame& f, const AppState& state);
// Editing and deleting (release_edit_routes.cpp).
Response update_release(Frame& f, const AppState& state);
Response delete_release(Frame& f, const AppState& state);
// Installs (release_install_routes.cpp).
Response report_release_install(Frame& f, const AppState& state);
Response list_release_installs(Frame& f, const AppState& state);
// Chunk upload and download (release_chunk_routes.cpp).
http::StreamStart upload_release_chunk(Frame& f, const AppState& state);
Response download_release_chunk(Frame& f, const AppState& state);

}  // namespace kovra::release_routes
