// The updater engine the console drives: the status it shows, a check, download and installation
// each on a thread of its own, and the server mode that reads the local server's feed on a timer.
#pragma once

#include "updater/updater.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kovra::updater {

enum class EngineState : std::uint8_t { idle = 0, checking = 1, downloading = 2, ready = 3, installing = 4 };

struct EngineSnapshot {
  std::string current_version;
  std::string new_version;
  std::string message;
  std::uint32_t percent = 0;
  EngineState state = EngineState::idle;

  bool operator==(const EngineSnapshot&) const = default;
};

// Stops the server before an installation: none on success, else the failure text.
using StopServerHook = std::function<std::optional<std::string>()>;

struct UpdaterOptions {
  std::string current_version;
  std::filesystem::path cache_dir;
  std::chrono::nanoseconds interval{std::chrono::seconds(300)};
  RunInstallerHook run_installer;
  std::function<void(const EngineSnapshot&)> on_change;
  std::function<void()> quit_app;
  StopServerHook stop_server;            // optional
  std::function<void()> before_install;  // optional
  std::uint16_t port = 4000;
};

// The stop signal of the server timer; once set it stays set.
struct TimerStop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
};
void signal_timer_stop(TimerStop& stop);

class UpdaterEngine {
 public:
  explicit UpdaterEngine(UpdaterOptions options);
  ~UpdaterEngine();
  UpdaterEngine(const UpdaterEngine&) = delete;
  UpdaterEngine& operator=(const UpdaterEngine&) = delete;

  const std::function<void(const EngineSnapshot&)> on_change;

  std::mutex status_mutex;
  EngineSnapshot status;

  std::mutex core_mutex;
  std::shared_ptr<UpdaterCore> core;

  std::atomic<bool> check_running{false};

  std::mutex options_mutex;
  UpdaterOptions options;

  std::mutex timer_mutex;
  std::shared_ptr<TimerStop> timer;

  // Changes the status under its lock, then tells on_change of the result.
  void change(const std::function<void(EngineSnapshot&)>& edit);
  std::shared_ptr<UpdaterCore> current_core();
};

EngineSnapshot engine_snapshot(UpdaterEngine& engine);
bool engine_busy(UpdaterEngine& engine);

EngineSnapshot check_for_updates(const std::shared_ptr<UpdaterEngine>& engine);
EngineSnapshot run_check(const std::shared_ptr<UpdaterEngine>& engine);

struct NothingDone {};
std::variant<NothingDone, UpdateCheckResult, UpdaterError> check_and_start_download(UpdaterEngine& engine);

// The core's listener: the event moves the engine's status.
void on_updater_event(const std::weak_ptr<UpdaterEngine>& engine, const UpdaterEvent& event);

// The local server's feed, checked at once and then every interval.
std::variant<std::shared_ptr<UpdaterEngine>, UpdaterError> start_server_updater(UpdaterOptions options);

// The settings of the server mode for a port and the options' version and cache folder.
UpdaterSettings server_updater_settings(const UpdaterOptions& options);

void server_timer_loop(std::chrono::nanoseconds interval, std::shared_ptr<TimerStop> stop,
                       std::weak_ptr<UpdaterEngine> engine);

bool install_pending_update(const std::shared_ptr<UpdaterEngine>& engine);
bool stop_server_and_install(const std::shared_ptr<UpdaterEngine>& engine, const StopServerHook& stop_server);

}  // namespace kovra::updater
