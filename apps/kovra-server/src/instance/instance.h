// The instance: the running copy of kovra-server.ini and its watcher, the public instance routes
// (information, icon, access-code check), the ICE servers and the directory announcer.
#pragma once

#include "core/state.h"
#include "http/router.h"
#include "ops/settings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace platform::httpclient {
struct Request;
struct Response;
}  // namespace platform::httpclient

namespace kovra {

struct LiveSettings {
  std::filesystem::path folder;

  // A copy of the settings in force, taken under the read lock.
  ops::IniSettings snapshot() const;
  // Replaces the settings under the write lock, then signals the change.
  void replace(ops::IniSettings settings);
  // Waits until a change is signalled or the time-out passes. A signal given while nobody waits
  // is kept (one at most) and ends the next wait at once; the wait consumes it.
  bool wait_changed(std::chrono::milliseconds timeout);
  // Cluster mode: another server saw the file change. The watcher's next pass comes at once and
  // reads the file whatever its time says (a shared mount may report the old time for a while).
  void request_reload();
  // The watcher's pause: ends early when a reload is requested (true then).
  bool wait_reload(std::chrono::milliseconds timeout);

  explicit LiveSettings(std::filesystem::path dir, ops::IniSettings initial)
      : folder(std::move(dir)), settings_(std::move(initial)) {}

 private:
  mutable std::shared_mutex mu_;
  ops::IniSettings settings_;
  std::mutex changed_mu_;
  std::condition_variable changed_cv_;
  bool changed_ = false;
  std::mutex reload_mu_;
  std::condition_variable reload_cv_;
  bool reload_ = false;
};
// The state's `settings` slot holds it.
template <>
struct SlotContent<SettingsSlot> {
  using type = LiveSettings;
};

// Loads kovra-server.ini of the data directory: a missing file is written back from its last
// good copy (logged), or without a copy created with defaults and a new identity. A file that
// cannot be read (not UTF-8, not whole: see ops::SettingsLoad) is left as it is and logged, and
// the settings of its last good copy are used; without one that reads it throws
// std::runtime_error (the server does not start).
std::shared_ptr<LiveSettings> load_live_settings(const std::filesystem::path& data_dir);

ops::IniSettings settings_snapshot(const AppState& state);

// --- the settings file ---------------------------------------------------------------------------

// One watcher pass after another: check() looks at the file's modification time and, when it
// changed (or `force`), reloads the file and swaps the new values in when they differ; true when
// it swapped. A file that cannot be read changes nothing (logged; read once more at the next
// pass), a deleted one is written back from its last good copy (logged).
class SettingsWatcher {
 public:
  explicit SettingsWatcher(std::shared_ptr<LiveSettings> settings);
  bool check(bool force = false);

 private:
  std::shared_ptr<LiveSettings> settings_;
  std::filesystem::path file_;
  std::optional<std::filesystem::file_time_type> last_;
  bool recheck_ = false;  // the last reading found the file unreadable
};

// Runs a SettingsWatcher pass every 10 s (counted from the end of the previous one) until the
// process ends.
void watch_settings_file(std::shared_ptr<LiveSettings> settings);
// The same with another pause, a forced pass whenever a reload is requested, and `swapped` after
// each swap (cluster mode: 1 s, and the notice to the other servers).
void watch_settings_file(std::shared_ptr<LiveSettings> settings, std::chrono::milliseconds pause,
                         std::function<void()> swapped);

// Whether an icon value, trimmed by the caller, is a web address: it begins with "https://" or
// "http://".
bool is_web_address(std::string_view value);

// The icon file that the [server] icon value names: none for an empty value or a web address;
// an absolute path as it is; a relative one under `folder`. Looks at nothing on disk.
std::optional<std::filesystem::path> resolve_icon_path(const ops::IniSettings& settings,
                                                       const std::filesystem::path& folder);

// "image/jpeg", "image/webp", "image/gif" or "image/svg+xml" by the file name's extension (any
// case), else "image/png".
std::string image_content_type_for_path(const std::filesystem::path& path);

// --- access codes ----------------------------------------------------------------------------

// True when the server's access code, trimmed, is not empty and equals the typed code, trimmed.
// The comparison takes the same time whatever the texts share.
bool access_code_matches(const ops::IniSettings& settings, std::string_view typed);

// Base64 with the standard alphabet and "=" padding.
std::string base64_standard(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of id ":" code (the code trimmed of white space).
std::string access_code_hash(std::string_view identity_id, std::string_view code);

// --- the directory announcer -----------------------------------------------------------------

struct UserCounts {
  std::int64_t members = 0;  // "User" rows; 0 when the count fails
  std::uint64_t online = 0;  // distinct users with an open realtime connection
};
UserCounts count_users_and_online(const AppState& state);

// The bytes of an image file as a PNG of at most 256 x 256 (scaled down with Lanczos-3 keeping
// the aspect ratio, never enlarged); none when they do not decode or declare over 64 megapixels.
// CPU-bound: callers run it on the blocking pool.
std::optional<std::string> fit_icon_image(std::string_view bytes);

// The outbound HTTP client of the announcer: User-Agent "Kovra-Server/1.0.9", 15 s for a whole
// request, no redirects, certificates checked against the system's store. Answers over
// `max_body` bytes fail.
struct DirectoryHttpClient {
  platform::httpclient::Response send(const std::string& method, const std::string& url,
                                      const std::optional<std::string>& json_body,
                                      std::size_t max_body = 64u * 1024 * 1024) const;
};
const DirectoryHttpClient& directory_http_client();

// One announcement of the snapshot to its [directory] url; the error text on failure.
std::optional<std::string> send_announcement(const AppState& state, const ops::IniSettings& settings);

// Announces the server to the configured directory every 300 s and when the settings change;
// asks for removal while listing is off. Runs until the process ends.
void run_directory_announcer(AppState state);

// The public instance routes: information, icon, access-code check, ICE servers.
platform::http::Router instance_router(const AppState& state);

}  // namespace kovra
