/*
 * Checks the engine's status and its install path without a real installer or release server. The
 * status tests feed events to `on_updater_event` and compare each snapshot, then let two checks
 * race against a scripted loopback server. The install tests start from `ReadyEngine`, which
 * plants a finished download in the core and replaces the stop, run and quit steps with counting
 * hooks. The last tests call the hand-off functions directly, down to launching a shell script as
 * the installer. Hooks and threads share counters with the test body, so these are atomic and
 * threads are joined or waited for before final counts are read.
 */
#include "updater/engine.h"

#include "support/files.h"
#include "support/loopback.h"
#include "support/threads.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace kovra::updater;
using namespace std::chrono_literals;
using test_support::TempDir;

UpdateInfo offer(std::string version) {
  UpdateInfo info;
  info.version = std::move(version);
  return info;
}

TEST(UpdaterEngine, EventsMoveTheStatus) {
  std::vector<EngineSnapshot> told;
  UpdaterOptions options;
  options.current_version = "1.0.9";
  // The hook holds `told` by reference; `told` is declared before the engine and therefore
  // outlives it.
  options.on_change = [&](const EngineSnapshot& s) { told.push_back(s); };
  auto engine = std::make_shared<UpdaterEngine>(options);
  // Events reach the engine through a weak pointer, as they do from a core's callback. It keeps
  // nothing alive, which lets the last step send an event after the engine is released.
  const std::weak_ptr<UpdaterEngine> weak = engine;
  DownloadedUpdate unnamed;  // a finished download whose record has no version
  const UpdaterError refused = make_error(ErrorKind::Network, "net::ERR_CONNECTION_REFUSED (ECONNREFUSED): x: y");
  // The rows run in order on one engine, so each expected snapshot includes what earlier rows left
  // behind: 2.0.0 stays through errors and a later "not available" for 1.0.0. Percentages are
  // rounded to whole numbers and held to 0 to 100: 0.49 gives 0, 42.5 gives 43, 99.5 gives 100,
  // 150 gives 100 and -3 gives 0.
  const struct {
    UpdaterEvent event;
    EngineState state;
    std::string new_version, message;
    std::uint32_t percent;
  } steps[] = {
      {CheckingForUpdate{}, EngineState::checking, "", "", 0},
      {UpdateAvailable{offer("2.0.0")}, EngineState::downloading, "2.0.0", "", 0},
      {DownloadProgress{{0, 0, 0, 0.49, 0}}, EngineState::downloading, "2.0.0", "", 0},
      {DownloadProgress{{0, 0, 0, 99.5, 0}}, EngineState::downloading, "2.0.0", "", 100},
      {DownloadProgress{{0, 0, 0, 150, 0}}, EngineState::downloading, "2.0.0", "", 100},
      {DownloadProgress{{0, 0, 0, -3, 0}}, EngineState::downloading, "2.0.0", "", 0},
      {DownloadProgress{{0, 0, 0, 42.5, 0}}, EngineState::downloading, "2.0.0", "", 43},
      {ErrorEvent{make_error(ErrorKind::Install, "No update filepath provided, can't quit and install")},
       EngineState::idle, "2.0.0", "No update filepath provided, can't quit and install", 0},
      {UpdateNotAvailable{offer("1.0.0")}, EngineState::idle, "2.0.0",
       "No update filepath provided, can't quit and install", 0},
      {CheckingForUpdate{}, EngineState::checking, "2.0.0", "", 0},
      {ErrorEvent{refused}, EngineState::idle, "2.0.0", "", 0},
      {ErrorEvent{make_error(ErrorKind::HttpStatus, "Cannot find channel", 404)}, EngineState::idle, "2.0.0", "", 0},
      {ErrorEvent{make_error(ErrorKind::Parse, "x connect econnrefused")}, EngineState::idle, "2.0.0", "", 0},
      {ErrorEvent{make_error(ErrorKind::HttpStatus, "HttpError: 500", 500)}, EngineState::idle, "2.0.0",
       "HttpError: 500", 0},
      {UpdateAvailable{offer("")}, EngineState::downloading, "", "", 0},
      {UpdateAvailable{offer("2.0.1")}, EngineState::downloading, "2.0.1", "", 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    on_updater_event(weak, s.event);
    const EngineSnapshot now = engine_snapshot(*engine);
    EXPECT_EQ(now, (EngineSnapshot{"1.0.9", s.new_version, s.message, s.percent, s.state})) << "step " << i;
    // Exactly one notification per event, even when the snapshot is the same as before, as with
    // the "not available" row after the install error.
    ASSERT_EQ(told.size(), i + 1);
    EXPECT_EQ(told.back(), now);
  }
  // A finished download whose record carries no version keeps the one offered; the install
  // thread it starts finds no core and changes nothing.
  on_updater_event(weak, UpdateDownloaded{unnamed});
  // The percentage is 100 although no progress event followed the offer of 2.0.1; the finished
  // download sets it.
  EXPECT_EQ(engine_snapshot(*engine), (EngineSnapshot{"1.0.9", "2.0.1", "", 100, EngineState::ready}));
  EXPECT_TRUE(engine_busy(*engine));
  // Busy: a check starts nothing.
  EXPECT_EQ(check_for_updates(engine).state, EngineState::ready);
  // Gives the install thread time to run while the test still holds the engine.
  std::this_thread::sleep_for(100ms);
  engine.reset();
  on_updater_event(weak, CheckingForUpdate{});  // after the release: ignored
}

TEST(UpdaterEngine, TwoChecksAtOnceFetchTheFeedOnce) {
  // The 600 ms keep the first check in flight while the second is requested. The body is 15 bytes
  // with its newline, as Content-Length says, and offers the running version, so the check ends in
  // idle with no download.
  test_support::ScriptedServer server({{600ms, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nversion: 1.0.9\n"}});
  TempDir dir;
  UpdaterOptions o;
  o.current_version = "1.0.9";
  o.cache_dir = dir.path();
  o.port = server.port();
  std::atomic<int> checks_done{0};
  o.on_change = [&](const EngineSnapshot& s) {
    // Called on the check's thread while the test thread polls, hence the atomic. Passing through
    // `checking` is not counted, only the return to idle.
    if (s.state == EngineState::idle) ++checks_done;
  };
  auto engine = std::make_shared<UpdaterEngine>(o);
  const std::weak_ptr<UpdaterEngine> weak = engine;
  // The engine owns the core and the core owns this callback, so capturing the shared pointer here
  // would form a cycle and keep the engine alive for good.
  engine->core = std::get<0>(
      create_updater(server_updater_settings(o), [weak](const UpdaterEvent& e) { on_updater_event(weak, e); }));
  (void)check_for_updates(engine);
  (void)check_for_updates(engine);
  for (int i = 0; i < 3000 && checks_done.load() == 0; ++i) std::this_thread::sleep_for(10ms);  // up to 30 s
  ASSERT_EQ(checks_done.load(), 1);
  // Both checks' threads have ended: a second fetch, were there one, has been made by now.
  const auto checks_running = [] { return test_support::thread_named("kovra-updater-c"); };
  // The name looked for has 15 characters, the most Linux keeps of a thread name, so a longer name
  // set by the engine would still match in its cut form.
  for (int i = 0; i < 3000 && checks_running(); ++i) std::this_thread::sleep_for(10ms);  // up to 30 s
  ASSERT_FALSE(checks_running());
  // Read again once no check thread is left: a second completed check would have raised it to 2.
  EXPECT_EQ(checks_done.load(), 1);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(engine_snapshot(*engine), (EngineSnapshot{"1.0.9", "", "", 0, EngineState::idle}));
}

// An engine in state ready with a finished download in its core.
struct ReadyEngine {
  TempDir dir;
  std::atomic<int> stops{0}, installs{0}, quits{0};
  std::vector<UpdaterEvent> events;  // of the core
  // Declared last and so destroyed first, while the folder, counters and event list that its hooks
  // use still exist.
  std::shared_ptr<UpdaterEngine> engine;

  // The hooks capture `this`, so the object must stay where it was built. Its atomic members
  // already rule out copying and moving.
  explicit ReadyEngine(StopServerHook stop_server = {}) {
    UpdaterOptions o;
    o.current_version = "1.0.9";
    o.cache_dir = dir.path();
    // The default stop succeeds, which `nullopt` stands for, but takes 100 ms so that concurrent
    // installs overlap inside it.
    o.stop_server = stop_server ? stop_server : StopServerHook([this]() -> std::optional<std::string> {
      ++stops;
      std::this_thread::sleep_for(100ms);
      return std::nullopt;
    });
    o.run_installer = [this](const std::filesystem::path&, const std::vector<std::string>& args, bool) {
      EXPECT_EQ(args, (std::vector<std::string>{"--updated", "/S", "--force-run"}));
      ++installs;
      // A default-constructed error code means the installer was started.
      return std::error_code();
    };
    o.quit_app = [this] { ++quits; };
    engine = std::make_shared<UpdaterEngine>(o);
    UpdaterSettings s = server_updater_settings(o);
    // Nothing listens on this port, so no test built on this struct can fetch a feed by accident.
    s.feed_url = "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/";
    // Events are only collected here, not passed to `on_updater_event`; the engine's status
    // therefore changes through the install functions alone.
    engine->core = std::get<0>(create_updater(s, [this](const UpdaterEvent& e) { events.push_back(e); }));
    DownloadedUpdate d;
    d.file = dir / "Setup.exe";
    // Planted directly instead of downloading. The path is named but no file is written, since the
    // hook never opens it.
    engine->core->state.downloaded = d;
    engine->status.state = EngineState::ready;
  }
};

TEST(UpdaterEngine, ConcurrentInstallsStopTheServerOnce) {
  ReadyEngine r;
  std::atomic<int> handed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // Each thread adds 1 only if its own call handed the installer over, so one winner and two
    // refusals sum to 1.
    threads.emplace_back([&] { handed += install_pending_update(r.engine) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(handed.load(), 1);
  EXPECT_EQ(r.stops.load(), 1);
  EXPECT_EQ(r.installs.load(), 1);
  EXPECT_EQ(r.quits.load(), 1);
  EXPECT_EQ(engine_snapshot(*r.engine).state, EngineState::installing);
  // A late call, made once the state is `installing`, is refused as well, not just one that
  // overlaps.
  EXPECT_FALSE(install_pending_update(r.engine));
}

TEST(UpdaterEngine, AStopThatFailsKeepsTheInstallerReady) {
  const struct {
    std::optional<std::string> failure;
    std::string message;
  } cases[] = {{"", "Sunucu durdurulamadı."}, {"API süreci durmadı.", "API süreci durmadı."}};
  for (const auto& c : cases) {
    // A returned text, as opposed to `nullopt`, means the stop failed. The install must then go no
    // further, and the state returns to ready so that the user can try again.
    ReadyEngine r([&]() -> std::optional<std::string> { return c.failure; });
    EXPECT_FALSE(install_pending_update(r.engine));
    EXPECT_EQ(engine_snapshot(*r.engine).state, EngineState::ready);
    EXPECT_EQ(engine_snapshot(*r.engine).message, c.message);
    EXPECT_EQ(r.installs.load(), 0);
  }
  ReadyEngine none;
  // An empty hook is refused with its own message instead of being called, which would throw
  // `std::bad_function_call`.
  EXPECT_FALSE(stop_server_and_install(none.engine, {}));
  EXPECT_EQ(engine_snapshot(*none.engine).message, "Sunucu durdurma işlevi tanımlı değil.");
  EXPECT_EQ(engine_snapshot(*none.engine).state, EngineState::ready);
}

TEST(UpdaterHandOff, StartedOnceAndRetriedOnlyAfterAFailure) {
  ReadyEngine r;
  UpdaterCore& core = *r.engine->core;
  const auto& events = r.events;
  int calls = 0;
  const RunInstallerHook refused = [&](const std::filesystem::path&, const std::vector<std::string>&, bool) {
    ++calls;
    return std::make_error_code(std::errc::permission_denied);
  };
  // The message carries the system's text and number for the error code; `permission_denied` is
  // errno 13.
  EXPECT_EQ(std::get<UpdaterError>(quit_and_install(core, true, true, refused)),
            make_error(ErrorKind::Install, "Cannot run installer: Permission denied (os error 13)"));
  // The failed launch has to clear the flag, or the retry below would be taken for a second start.
  EXPECT_FALSE(core.install_started.load());
  const RunInstallerHook fine = [&](const std::filesystem::path&, const std::vector<std::string>&, bool) {
    ++calls;
    return std::error_code();
  };
  EXPECT_EQ(std::get<bool>(quit_and_install(core, true, true, fine)), true);
  // False means already started, not failed. The hook is not run again: `calls` is 2, one refused
  // launch and one good one.
  EXPECT_EQ(std::get<bool>(quit_and_install(core, true, true, fine)), false);
  EXPECT_EQ(calls, 2);
  // The three calls together report a single event through the core's callback.
  ASSERT_EQ(events.size(), 1u);

  // Cleared by hand so that the answer below comes from the missing download and not from the
  // earlier start.
  core.install_started = false;
  core.state.downloaded.reset();
  EXPECT_EQ(std::get<UpdaterError>(quit_and_install(core, true, true, fine)).message,
            "No update filepath provided, can't quit and install");
  EXPECT_FALSE(core.install_started.load());
}

TEST(UpdaterHandOff, LaunchPlans) {
  const std::vector<std::string> args = installer_args(true, true);
  EXPECT_EQ(args, (std::vector<std::string>{"--updated", "/S", "--force-run"}));
  EXPECT_EQ(installer_args(false, false), (std::vector<std::string>{"--updated"}));
  const std::filesystem::path setup = "/cache/pending/my setup.exe";
  // Only an installer that needs admin rights, run by a user who is not superuser, goes through
  // `pkexec`. The installer's path then becomes the first argument, and its space needs no quoting
  // because each argument is a separate element.
  const struct {
    bool admin, superuser;
    LaunchPlan plan;
  } cases[] = {
      {false, false, {setup, args, false}},
      {false, true, {setup, args, false}},
      {true, false, {"pkexec", {setup.string(), "--updated", "/S", "--force-run"}, true}},
      {true, true, {setup, args, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_launch_plan(setup, args, c.admin, c.superuser), c.plan);
}

TEST(UpdaterHandOff, TheDefaultLauncherRunsTheInstallerWithItsArgumentsAsArgv) {
  TempDir dir;
  const auto installer = dir / "Setup 1.exe";
  const auto out = dir / "argv";
  // The script writes its arguments to a temporary name and renames it when done, so the wait for
  // `out` cannot see a half-written file.
  test_support::write_file(installer, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.string() + ".tmp'; mv '" +
                                          out.string() + ".tmp' '" + out.string() + "'\n");
  // The file starts without execute permission; the launcher has to add it before the script can
  // run.
  std::filesystem::permissions(installer, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // False here means no error. The launch may return before the script is done, hence the polling
  // that follows.
  EXPECT_FALSE(run_installer_default(installer, {"--updated", "a b", ""}, false));
  for (int i = 0; i < 3000 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);  // up to 30 s
  EXPECT_EQ(test_support::read_file(out), "--updated\na b\n\n");
  EXPECT_EQ(std::filesystem::status(installer).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(run_installer_default(dir / "missing.exe", {}, false),
            std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
