// Instance settings: the running copy of kovra-server.ini and its watcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/state.h"
#include "settings.h"

namespace kovra {

struct LiveSettings {
  std::filesystem::path folder;

  // A copy of the settings in force, taken under the read lock.
  ops::IniSettings snapshot() const;
  // Replaces the settings under the write lock, then signals the change.
  void replace(ops::IniSettings settings);
  // Waits until a change is signalled or the time-out passes; consumes the signal.
  bool wait_changed(std::chrono::milliseconds timeout);

  explicit LiveSettings(std::filesystem::path dir, ops::IniSettings initial)
      : folder(std::move(dir)), settings_(std::move(initial)) {}

 private:
  mutable std::shared_mutex mu_;
  ops::IniSettings settings_;
  std::mutex changed_mu_;
  std::condition_variable changed_cv_;
  bool changed_ = false;
};

// Loads kovra-server.ini of the data directory (creating it with defaults and a new identity
// when missing).
std::shared_ptr<LiveSettings> load_live_settings(const std::filesystem::path& data_dir);

ops::IniSettings settings_snapshot(const AppState& state);

// The "value" of the "InstanceSetting" row with that key, or `fallback` when there is none. A
// database failure throws the 500 ApiError (cause logged).
std::string get_instance_setting(const AppState& state, const std::string& key, const std::string& fallback);
std::string get_instance_setting(const std::shared_ptr<pg::Pool>& db, const std::string& key,
                                 const std::string& fallback);

// Polls the settings file's modification time every 10 s and applies a changed file. Runs until
// the process ends.
void watch_settings_file(std::shared_ptr<LiveSettings> settings);

// Announces the server to the configured directory; runs until the process ends.
void run_directory_announcer(AppState state);

}  // namespace kovra
