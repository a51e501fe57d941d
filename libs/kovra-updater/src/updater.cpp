/*
 * Answers the console's updater calls without updating anything: start_server_updater hands back a
 * text in place of an engine, a check returns the stored snapshot, and both install functions
 * report false.
 */
#include "updater.h"

#include "os/system.h"

namespace kovra::updater {

class UpdaterEngine {
 public:
  EngineSnapshot snapshot;
};

// The options are not read, so none of their hooks is called.
std::variant<std::shared_ptr<UpdaterEngine>, std::string> start_server_updater(UpdaterOptions) {
  return std::string("bu sürümde güncelleyici yok");
}

EngineSnapshot engine_snapshot(UpdaterEngine& engine) { return engine.snapshot; }

EngineSnapshot check_for_updates(UpdaterEngine& engine) { return engine.snapshot; }

bool install_pending_update(const std::shared_ptr<UpdaterEngine>&) { return false; }

bool run_installer_default(const std::filesystem::path&, const std::vector<std::string>&, bool) { return false; }

std::filesystem::path resolve_updater_cache_dir() {
  return platform::os::known_folder(platform::os::KnownFolder::local_data) / "kovra-desktop-updater";
}

}  // namespace kovra::updater
