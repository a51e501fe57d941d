/*
 * Keeps the running copy of the ini settings, reads single settings from the database and reloads
 * the ini file when it changes. The watcher polls the file, loads it and hands a differing result
 * to LiveSettings::replace, which stores it and wakes threads in wait_changed. Readers take whole
 * copies through snapshot, so a later replace does not alter what they hold.
 */
#include "server_admin/instance.h"

#include <optional>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/modules.h"
#include "log/log.h"

namespace kovra {

ops::IniSettings LiveSettings::snapshot() const {
  std::shared_lock lock(mu_);
  // The copy is finished before the lock is released, so it cannot mix old and new settings.
  return settings_;
}

void LiveSettings::replace(ops::IniSettings settings) {
  {
    // This scope ends before changed_mu_ is taken, so the two mutexes are never held together. The
    // settings are stored before the flag is set, so a woken thread finds them in place.
    std::unique_lock lock(mu_);
    settings_ = std::move(settings);
  }
  {
    std::lock_guard lock(changed_mu_);
    changed_ = true;
  }
  changed_cv_.notify_all();
}

bool LiveSettings::wait_changed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(changed_mu_);
  // The predicate ignores spurious wake-ups and also returns at once for a change signalled before
  // the wait began.
  bool got = changed_cv_.wait_for(lock, timeout, [this] { return changed_; });
  // The flag is no counter: two replacements before a wait give a single true. With several
  // waiters, the first to run consumes the signal.
  changed_ = false;
  return got;
}

std::shared_ptr<LiveSettings> load_live_settings(const std::filesystem::path& data_dir) {
  return std::make_shared<LiveSettings>(data_dir, ops::load_or_create_settings(data_dir));
}

ops::IniSettings settings_snapshot(const AppState& state) { return state.settings->snapshot(); }

std::string get_instance_setting(const std::shared_ptr<pg::Pool>& db, const std::string& key,
                                 const std::string& fallback) {
  try {
    auto row = db->fetch_optional(R"(SELECT "value" FROM "InstanceSetting" WHERE "key" = $1)", {key});
    // The fallback stands in for a missing row only.
    if (!row) return fallback;
    return row->str(0);
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

std::string get_instance_setting(const AppState& state, const std::string& key, const std::string& fallback) {
  return get_instance_setting(state.db, key, fallback);
}

namespace {
std::optional<std::filesystem::file_time_type> modified_time(const std::filesystem::path& file) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(file, ec);
  // An unreadable or missing file gives nullopt instead of an exception, which keeps the polling
  // loop running.
  if (ec) return std::nullopt;
  return t;
}
}  // namespace

void watch_settings_file(std::shared_ptr<LiveSettings> settings) {
  const auto file = settings->folder / "kovra-server.ini";
  auto last = modified_time(file);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    auto now = modified_time(file);
    // Two nullopts compare equal, so a file that stays missing causes no reload, while one that
    // vanishes or appears does.
    if (now == last) continue;
    // Noted before loading, so a write that lands during the load shows up as another change in
    // the next round.
    last = now;
    ops::IniSettings fresh = ops::load_or_create_settings(settings->folder);
    // Saving the file with the same settings changes its time only; stopping here spares the
    // waiters a needless wake-up.
    if (fresh == settings->snapshot()) continue;
    settings->replace(std::move(fresh));
    platform::log::info("kovra_server::instance", "kovra-server.ini değişti; yeni ayarlar uygulandı");
  }
}

// Announcing to a directory is not built yet: the task ends at once.
void run_directory_announcer(AppState) {}

// Not built yet: no routes.
platform::http::Router instance_router(const AppState&) { return platform::http::Router{}; }

}  // namespace kovra
