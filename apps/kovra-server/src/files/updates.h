// Client updates: the update feed, the update-folder watcher and the local stop route.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state.h"
#include "http/router.h"

namespace kovra {

// The update folders in lookup order, worked out once per process: KOVRA_UPDATE_DIR alone when
// it is set, UTF-8 and not empty; else "Kovra/updates" under the ProgramData folder, then
// ".kovra-data/updates" under the folder current at the first lookup.
const std::vector<std::filesystem::path>& update_roots();

// The first update folder's regular file (links followed) at the parts joined as a relative
// path, with its size; none when no folder has one. The parts must obey the name rule.
std::optional<std::pair<std::filesystem::path, std::uint64_t>> find_update_file(
    const std::vector<std::string_view>& parts);

// A file name of the feed: not empty, only ASCII letters, digits, ".", "_" and "-", and not
// beginning with ".".
bool is_update_file_name(std::string_view name);

// The version text of the first top-level "latest.yml" (its first "version:" line, trimmed,
// quotes kept); empty when there is none.
std::string read_latest_version();

// Starts the update-folder watcher on its first call; later calls do nothing.
void ensure_update_watcher(const AppState& state);

// The client update routes.
platform::http::Router updates_router(const AppState& state);

}  // namespace kovra
