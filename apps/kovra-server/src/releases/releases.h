// Project releases: drafts, chunks, publishing, downloads, diffs and installs.
#pragma once

#include "core/error.h"
#include "core/response.h"
#include "core/state.h"
#include "http/router.h"
#include "json/json.h"
#include "releases/release_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

// The caller's two release rights in a project.
struct ReleaseAccess {
  bool can_publish = false;   // release.publish
  bool can_download = false;  // release.download
};

// That live project of the organization (404 PROJECT_NOT_FOUND).
ReleaseProject live_release_project(const AppState& state, const std::string& organization_id,
                                    const std::string& project_id);
// The caller must be a member of that live project of the organization (404 PROJECT_NOT_FOUND).
ReleaseProject find_release_project(const AppState& state, const std::string& organization_id,
                                    const std::string& project_id, const std::string& user_id);
ReleaseAccess release_access(const AppState& state, const std::string& project_id, const std::string& user_id);
// The release's JSON, or release_not_found().
json::Value load_release_json(const AppState& state, const std::string& project_id, const std::string& release_id);
// 404 RELEASE_NOT_FOUND "Sürüm bulunamadı."
ApiError release_not_found();

// A byte range of a file, first and last byte included.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
// What a "range" header asks of a file of `size` bytes: one "bytes=A-B", "bytes=A-" or
// "bytes=-N" range; no header, an empty one or one with bytes outside TAB and printable ASCII
// asks for the whole file; anything else cannot be served.
ByteRange select_byte_range(std::optional<std::string_view> header, std::uint64_t size);

// The release routes.
platform::http::Router releases_router(const AppState& state);

}  // namespace kovra
