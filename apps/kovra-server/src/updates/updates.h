// Client updates: the update feed, the update-folder watcher and the local stop route.
#pragma once

#include "core/state.h"
#include "http/router.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

// The first of the settings' update folders (in their order) with a regular file (links
// followed) at the parts joined as a relative path, and its size; none when no folder has one.
// The parts must obey the name rule.
std::optional<std::pair<std::filesystem::path, std::uint64_t>> find_update_file(
    const AppState& state, const std::vector<std::string_view>& parts);

// A file name of the feed: not empty, only ASCII letters, digits, ".", "_" and "-", and not
// beginning with ".".
bool is_update_file_name(std::string_view name);

// The version text of the first top-level "latest.yml" (its first "version:" line, trimmed,
// quotes kept); empty when there is none.
std::string read_latest_version(const AppState& state);

// Starts the update-folder watcher on its first call; later calls do nothing.
void ensure_update_watcher(const AppState& state);

// The client update routes.
platform::http::Router updates_router(const AppState& state);

}  // namespace kovra
