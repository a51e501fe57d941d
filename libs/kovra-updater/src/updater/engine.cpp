// The updater engine: its status, the check, download and installation each on a thread of its own,
// and the server mode's timer that reads the local server's feed.
#include "updater/engine.h"

#include <cmath>

namespace kovra::updater {

// Drives updates through one status record guarded by status_mutex. A check asks the core for
// update info and starts the download when an update is available; the core's events come back
// through on_updater_event, which moves the state on to downloading and ready and then starts the
// installation. Installation stops the server first and only then hands over to the core. In
// server mode a timer thread repeats the check, or retries the installation while the state is
// ready. The core must be stored before the first check, since a check without one does nothing.
UpdaterEngine::UpdaterEngine(UpdaterOptions opts) : on_change(opts.on_change), options(std::move(opts)) {
  // Reads the member because opts has been moved from by now; on_change is declared before
  // options, so it was copied ahead of that move.
  status.current_version = options.current_version;
}

UpdaterEngine::~UpdaterEngine() {
  std::shared_ptr<TimerStop> stop;
  {
    std::lock_guard lock(timer_mutex);
    stop = std::move(timer);
  }
  if (stop) signal_timer_stop(*stop);
}

// The edit runs with status_mutex held, so it must not call change or engine_snapshot, which would
// lock the same mutex again. on_change gets a copy after the lock is released and may therefore
// read the status itself.
void UpdaterEngine::change(const std::function<void(EngineSnapshot&)>& edit) {
  EngineSnapshot copy;
  {
    std::lock_guard lock(status_mutex);
    edit(status);
    copy = status;
  }
  if (on_change) on_change(copy);
}

std::shared_ptr<UpdaterCore> UpdaterEngine::current_core() {
  std::lock_guard lock(core_mutex);
  return core;
}

void signal_timer_stop(TimerStop& stop) {
  {
    // The flag is set under the mutex so that a waiter between testing it and going to sleep
    // cannot miss the wake-up.
    std::lock_guard lock(stop.mutex);
    stop.stopped = true;
  }
  stop.wake.notify_all();
}

EngineSnapshot engine_snapshot(UpdaterEngine& engine) {
  std::lock_guard lock(engine.status_mutex);
  return engine.status;
}

bool engine_busy(UpdaterEngine& engine) {
  const EngineState s = engine_snapshot(engine).state;
  // A running check does not count as busy; check_running keeps two checks from overlapping.
  return s == EngineState::downloading || s == EngineState::ready || s == EngineState::installing;
}

EngineSnapshot check_for_updates(const std::shared_ptr<UpdaterEngine>& engine) {
  if (!engine_busy(*engine)) {
    (void)start_named_thread("kovra-updater-check", [engine] { (void)run_check(engine); });
  }
  return engine_snapshot(*engine);
}

EngineSnapshot run_check(const std::shared_ptr<UpdaterEngine>& engine) {
  if (!engine_busy(*engine)) (void)check_and_start_download(*engine);
  return engine_snapshot(*engine);
}

std::variant<NothingDone, UpdateCheckResult, UpdaterError> check_and_start_download(UpdaterEngine& engine) {
  const auto core = engine.current_core();
  if (!core) return NothingDone{};
  // The exchange tests and sets in one step, so of two threads arriving together one fetches and
  // the other leaves with NothingDone.
  if (engine.check_running.exchange(true)) return NothingDone{};
  auto result = fetch_update_info(*core);
  engine.check_running.store(false);
  if (auto* e = std::get_if<UpdaterError>(&result)) return *e;
  auto& checked = std::get<UpdateCheckResult>(result);
  // The download thread holds the core, not the engine, so it does not keep the engine alive.
  if (checked.is_update_available) {
    (void)start_named_thread("kovra-updater-download", [core] { (void)download_update(*core); });
  }
  return std::move(checked);
}

namespace {

std::uint32_t whole_percent(double percent) {
  const double r = std::round(percent);
  // Written as a negation so that NaN gives 0 as well. Capping at 100 before the cast keeps it in
  // range: 42.5 gives 43, 250 gives 100.
  if (!(r > 0)) return 0;
  return r >= 100 ? 100u : static_cast<std::uint32_t>(r);
}

bool message_suppressed(const UpdaterError& e) {
  return e.kind == ErrorKind::Network || (e.kind == ErrorKind::HttpStatus && e.status == 404) ||
         is_network_error(e.message) || e.message.empty();
}

}  // namespace

void on_updater_event(const std::weak_ptr<UpdaterEngine>& weak, const UpdaterEvent& event) {
  const auto engine = weak.lock();
  if (!engine) return;
  engine->change([&](EngineSnapshot& s) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, CheckingForUpdate>) {
            s.state = EngineState::checking;
            s.message.clear();
          } else if constexpr (std::is_same_v<T, UpdateAvailable>) {
            s.state = EngineState::downloading;
            s.new_version = e.info.version;
            s.message.clear();
            s.percent = 0;
          } else if constexpr (std::is_same_v<T, UpdateNotAvailable>) {
            s.state = EngineState::idle;
            s.percent = 0;
          } else if constexpr (std::is_same_v<T, DownloadProgress>) {
            s.state = EngineState::downloading;
            s.percent = whole_percent(e.progress.percent);
          } else if constexpr (std::is_same_v<T, UpdateDownloaded>) {
            s.state = EngineState::ready;
            // An event without a version keeps the one UpdateAvailable stored.
            if (!e.update.update_info.version.empty()) s.new_version = e.update.update_info.version;
            s.percent = 100;
          } else {
            s.state = EngineState::idle;
            s.message = message_suppressed(e.error) ? std::string() : e.error.message;
            s.percent = 0;
          }
        },
        event);
  });
  // Starts only after change has set the state to ready, which stop_server_and_install demands. A
  // separate thread lets the core's call return without waiting for the server to stop.
  if (std::holds_alternative<UpdateDownloaded>(event)) {
    (void)start_named_thread("kovra-updater-install", [engine] { (void)install_pending_update(engine); });
  }
}

UpdaterSettings server_updater_settings(const UpdaterOptions& options) {
  UpdaterSettings s;
  s.feed_url = "http://127.0.0.1:" + std::to_string(options.port) + "/updates/server/";
  s.channel = "latest";
  s.current_version = options.current_version;
  s.cache_dir = options.cache_dir;
  s.connect_timeout = std::chrono::seconds(20);
  s.request_timeout = std::chrono::seconds(60);
  s.progress_interval = std::chrono::seconds(1);
  s.download_attempts = 3;
  s.add_no_cache_query = true;
  return s;
}

std::variant<std::shared_ptr<UpdaterEngine>, UpdaterError> start_server_updater(UpdaterOptions options) {
  // The interval and the settings are taken before options is moved into the engine.
  const std::chrono::nanoseconds interval = options.interval;
  UpdaterSettings settings = server_updater_settings(options);
  auto engine = std::make_shared<UpdaterEngine>(std::move(options));
  // The listener holds a weak pointer because the engine owns the core; a strong one would form a
  // cycle and the engine would never be destroyed.
  const std::weak_ptr<UpdaterEngine> weak = engine;
  auto created = create_updater(std::move(settings), [weak](const UpdaterEvent& e) { on_updater_event(weak, e); });
  if (auto* e = std::get_if<UpdaterError>(&created)) return *e;
  {
    std::lock_guard lock(engine->core_mutex);
    engine->core = std::get<0>(std::move(created));
  }
  (void)check_for_updates(engine);
  auto stop = std::make_shared<TimerStop>();
  (void)start_named_thread("kovra-updater-server-timer",
                           [interval, stop, weak] { server_timer_loop(interval, stop, weak); });
  {
    std::lock_guard lock(engine->timer_mutex);
    engine->timer = stop;
  }
  return engine;
}

void server_timer_loop(std::chrono::nanoseconds interval, std::shared_ptr<TimerStop> stop,
                       std::weak_ptr<UpdaterEngine> weak) {
  for (;;) {
    // The interval counts from the end of the previous round's work: with 300 seconds and a check
    // of 40, checks start 340 seconds apart.
    const auto deadline = std::chrono::steady_clock::now() + interval;
    {
      // The loop absorbs spurious wake-ups. The lock ends with this block, so a stop can be
      // signalled while a check or installation runs, even by the engine's destructor on this very
      // thread.
      std::unique_lock lock(stop->mutex);
      while (!stop->stopped && std::chrono::steady_clock::now() < deadline) stop->wake.wait_until(lock, deadline);
      if (stop->stopped) return;
    }
    const auto engine = weak.lock();
    // The engine's destructor signals the stop, so the next wait ends the loop.
    if (!engine) continue;
    // The state is still ready here when an earlier attempt could not stop the server; this is the
    // retry.
    if (engine_snapshot(*engine).state == EngineState::ready) {
      (void)install_pending_update(engine);
    } else {
      (void)run_check(engine);
    }
  }
}

bool install_pending_update(const std::shared_ptr<UpdaterEngine>& engine) {
  StopServerHook stop_server;
  {
    std::lock_guard lock(engine->options_mutex);
    stop_server = engine->options.stop_server;
  }
  return stop_server_and_install(engine, stop_server);
}

bool stop_server_and_install(const std::shared_ptr<UpdaterEngine>& engine, const StopServerHook& stop_server) {
  if (engine_snapshot(*engine).state != EngineState::ready) return false;
  if (!engine->current_core()) return false;
  if (!stop_server) {
    engine->change([](EngineSnapshot& s) { s.message = "Sunucu durdurma işlevi tanımlı değil."; });
    return false;
  }
  EngineSnapshot copy;
  {
    std::lock_guard lock(engine->status_mutex);
    // The install thread and the timer can both pass the first test above. Testing again under the
    // lock that also sets installing lets just one of them go on.
    if (engine->status.state != EngineState::ready) return false;
    engine->status.state = EngineState::installing;
    engine->status.message.clear();
    copy = engine->status;
  }
  if (engine->on_change) engine->on_change(copy);

  // A value means failure. Going back to ready lets a later attempt try again.
  if (const auto failed = stop_server()) {
    engine->change([&](EngineSnapshot& s) {
      s.state = EngineState::ready;
      s.message = failed->empty() ? std::string("Sunucu durdurulamadı.") : *failed;
    });
    return false;
  }
  RunInstallerHook run_installer;
  std::function<void()> before_install, quit_app;
  {
    // The hooks are copied so that they run without options_mutex held.
    std::lock_guard lock(engine->options_mutex);
    run_installer = engine->options.run_installer;
    before_install = engine->options.before_install;
    quit_app = engine->options.quit_app;
  }
  if (before_install) before_install();
  const auto core = engine->current_core();
  if (!core) return false;
  const auto handed = quit_and_install(*core, true, true, run_installer);
  // The application quits only if the core reports true; an error or false leaves it running.
  if (const bool* started = std::get_if<bool>(&handed); started && *started) {
    if (quit_app) quit_app();
    return true;
  }
  return false;
}

}  // namespace kovra::updater
