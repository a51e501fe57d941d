// The console's self-updater as the console starts and drives it. This build carries no
// updater yet: start_server_updater always fails with a text, so the console keeps its fixed
// update status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovra::updater {

// Starts the downloaded installer: its path, its arguments, whether administrator rights are
// asked for. Answers success.
using RunInstallerHook = std::function<bool(const std::filesystem::path&, const std::vector<std::string>&, bool)>;
// Stops the server before an installation: none on success, else the failure text.
using StopServerHook = std::function<std::optional<std::string>()>;

struct UpdaterOptions {
  std::string current_version;
  std::uint16_t port = 4000;
  std::filesystem::path cache_dir;
  std::optional<std::filesystem::path> extra_dir;
  std::chrono::seconds interval{300};
  RunInstallerHook run_installer;
  std::function<void()> on_change;
  std::function<void()> quit_app;
  StopServerHook stop_server;             // optional
  std::function<void()> before_install;   // optional
};

enum class EngineState { idle = 0, checking = 1, downloading = 2, ready = 3, installing = 4 };

struct EngineSnapshot {
  EngineState state = EngineState::idle;
  std::string current_version;
  std::string new_version;
  std::string message;
  std::uint32_t percent = 0;
};

class UpdaterEngine;

// The running updater, or the displayable reason it could not start.
std::variant<std::shared_ptr<UpdaterEngine>, std::string> start_server_updater(UpdaterOptions options);

EngineSnapshot engine_snapshot(UpdaterEngine& engine);
// Starts a check unless one would be pointless; answers the state at the call.
EngineSnapshot check_for_updates(UpdaterEngine& engine);
// Stops the server and hands the pending installer over; false when nothing was installed.
bool install_pending_update(const std::shared_ptr<UpdaterEngine>& engine);

// The updater's own installer launcher.
bool run_installer_default(const std::filesystem::path& installer, const std::vector<std::string>& args, bool admin);

// The local application-data folder joined with the updater's folder name.
std::filesystem::path resolve_updater_cache_dir();

}  // namespace kovra::updater
