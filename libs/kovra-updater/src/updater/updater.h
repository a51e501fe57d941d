// The updater core: its settings, its state, the events it reports, the check of the feed, the
// resumable download into the cache and the hand-off to the installer.
#pragma once

#include "updater/error.h"
#include "updater/feed.h"
#include "updater/yml.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace kovra::updater {

struct ProgressInfo {
  std::uint64_t total = 0;  // 0 when no size is known
  std::uint64_t delta = 0;
  std::uint64_t transferred = 0;
  double percent = 0;
  std::uint64_t bytes_per_second = 0;

  bool operator==(const ProgressInfo&) const = default;
};

// A finished, verified download.
struct DownloadedUpdate {
  UpdateInfo update_info;
  std::filesystem::path file;
  std::optional<std::string> sha512;
  std::uint64_t resumed_from = 0;
  bool is_admin_rights_required = false;
  bool from_cache = false;

  bool operator==(const DownloadedUpdate&) const = default;
};

struct CheckingForUpdate {};
struct UpdateAvailable {
  UpdateInfo info;
};
struct UpdateNotAvailable {
  UpdateInfo info;
};
struct DownloadProgress {
  ProgressInfo progress;
};
struct UpdateDownloaded {
  DownloadedUpdate update;
};
struct ErrorEvent {
  UpdaterError error;
};
using UpdaterEvent = std::variant<CheckingForUpdate, UpdateAvailable, UpdateNotAvailable, DownloadProgress,
                                  UpdateDownloaded, ErrorEvent>;

using Listener = std::function<void(const UpdaterEvent&)>;

// Starts the installer: its path, its arguments, whether administrator rights are asked for.
// Answers no error on success.
using RunInstallerHook =
    std::function<std::error_code(const std::filesystem::path&, const std::vector<std::string>&, bool)>;

struct UpdaterSettings {
  std::string feed_url;
  std::string channel = "latest";
  std::string current_version;
  std::filesystem::path cache_dir;
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds request_timeout{60000};  // each wait on the server
  std::chrono::milliseconds progress_interval{1000};
  std::uint32_t download_attempts = 3;
  bool add_no_cache_query = true;
};

struct UpdaterState {
  std::optional<UpdateInfo> update_info;
  std::optional<DownloadedUpdate> downloaded;
  std::optional<ResolvedUpdateFile> downloaded_file;
};

// Every request of the updater carries this User-Agent.
inline constexpr const char* USER_AGENT = "kovra-updater/1.0.9";

class UpdaterCore {
 public:
  UpdaterCore(UpdaterSettings settings, Version app_version, Url feed_base_url, Listener listener)
      : settings(std::move(settings)),
        app_version(std::move(app_version)),
        feed_base_url(std::move(feed_base_url)),
        listener(std::move(listener)) {}

  const UpdaterSettings settings;
  const Version app_version;
  const Url feed_base_url;
  const Listener listener;

  std::mutex state_mutex;
  UpdaterState state;
  std::mutex download_mutex;
  std::atomic<bool> install_started{false};

  void report(const UpdaterEvent& event) const {
    if (listener) listener(event);
  }
};

std::variant<std::shared_ptr<UpdaterCore>, UpdaterError> create_updater(UpdaterSettings settings, Listener listener);

// --- the check --------------------------------------------------------------------------------

struct UpdateCheckResult {
  UpdateInfo update_info;
  bool is_update_available = false;
};

// Whether the offered version text ranks above the running version.
std::variant<bool, UpdaterError> is_update_available(const Version& current, std::string_view offered);

std::variant<UpdateInfo, UpdaterError> fetch_channel_info(UpdaterCore& core);
std::variant<UpdateCheckResult, UpdaterError> fetch_update_info(UpdaterCore& core);

// Downloads the offer of the last check (one download at a time per core).
std::variant<DownloadedUpdate, UpdaterError> download_update(UpdaterCore& core);

// --- the download -------------------------------------------------------------------------------

// One installer into its temporary file, continuing at `offset` when the server can.
std::optional<UpdaterError> download_with_resume(UpdaterCore& core, const ResolvedUpdateFile& file,
                                                 const std::filesystem::path& temp, std::uint64_t offset);

std::variant<DownloadedUpdate, UpdaterError> download_update_files(UpdaterCore& core, const UpdateInfo& info);

std::optional<UpdateInfo> current_update_info(UpdaterCore& core);

DownloadedUpdate write_update_info(UpdaterCore& core, DownloadedUpdate downloaded, const ResolvedUpdateFile& entry,
                                   bool write);

// The state files of the pending folder.
struct CachedInfo {
  std::optional<std::string> fileName;
  std::optional<std::string> sha512;
  bool isAdminRightsRequired = false;
};
struct PartialMarker {
  std::string url;
  std::optional<std::string> sha512;
  std::optional<std::string> sha2;

  bool operator==(const PartialMarker&) const = default;
};
std::string write_cached_info(const CachedInfo& info);
std::optional<CachedInfo> read_cached_info(std::string_view text);
std::string write_partial_marker(const PartialMarker& marker);
std::optional<PartialMarker> read_partial_marker(std::string_view text);

// The temporary file over the final one, retried while the system reports it busy.
std::optional<UpdaterError> rename_temp_to_final(const std::filesystem::path& temp,
                                                 const std::filesystem::path& final_path);

// Removes everything inside `dir`; links are removed, never followed. Reports nothing.
void empty_dir(const std::filesystem::path& dir);

// The local application-data folder joined with "kovra-desktop-updater".
std::filesystem::path resolve_updater_cache_dir();

// --- the hand-off ------------------------------------------------------------------------------

std::vector<std::string> installer_args(bool silent, bool run_after_install);

// True when the installer was started; false when a hand-off had already been made.
std::variant<bool, UpdaterError> quit_and_install(UpdaterCore& core, bool silent, bool run_after_install,
                                                  const RunInstallerHook& run_installer);

// How an installer is started: the program, its argv, and whether it goes through pkexec.
struct LaunchPlan {
  std::filesystem::path program;
  std::vector<std::string> args;
  bool elevated = false;

  bool operator==(const LaunchPlan&) const = default;
};
LaunchPlan installer_launch_plan(const std::filesystem::path& installer, const std::vector<std::string>& args,
                                 bool admin, bool superuser);

// Makes the installer executable for its owner, starts it detached in its own session on the
// null device (elevated through pkexec when `admin`), and reaps it on a thread of its own.
std::error_code run_installer_default(const std::filesystem::path& installer, const std::vector<std::string>& args,
                                      bool admin);

// Starts `body` on a detached thread named `name` (cut to 15 bytes); false when no thread could
// be started.
bool start_named_thread(const std::string& name, std::function<void()> body);

}  // namespace kovra::updater
