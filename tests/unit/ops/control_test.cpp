// Starting, watching, stopping and restarting a real server process, the service paths through a
// service control backed by files, and the actions around them. The server program is the
// stand-in of standin_server.py unless KOVRA_SERVER_BIN names another one; the tests that need
// the stand-in's knobs always use the stand-in. A PostgreSQL cluster is needed (KOVRA_TEST_PG_URL)
// because starting a process applies the migrations first.
#include "ops/migrate.h"
#include "ops/net.h"
#include "ops/ops.h"
#include "ops/restore.h"
#include "os/process.h"
#include "pg/pg.h"
#include "support/loopback.h"
#include "support/scratch_db.h"
#include "support/threads.h"
#include "test_util.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#ifndef KOVRA_STANDIN_SERVER
#error "KOVRA_STANDIN_SERVER must name the stand-in server script"
#endif

namespace {

namespace fs = std::filesystem;
namespace ops = kovra::ops;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const SECRET = "test-access-secret";

// The tests of what the waits for the server and the service decide divide their pauses by this
// (the ops library's test hook); ARefusedServiceStartIsReportedAfterItsProbes waits the real time.
constexpr int PAUSE_DIVISOR = 10;
// Works from the point where it is declared, so a test can measure one wait at its real length and
// create this before the next one.
struct QuickPauses : ops_test::ScopedEnv {
  QuickPauses() : ScopedEnv("KOVRA_TEST_OPS_PAUSE_DIVISOR", std::to_string(PAUSE_DIVISOR)) {}
};

// A database of its own for one test, dropped at the end.
class TestDatabase : public test_support::ScratchDatabase {
 public:
  TestDatabase() : ScratchDatabase("kovra_ops_test") {}
  // The URL as the console stores it: this database, with the schema parameter.
  std::string stored_url() const {
    std::string url = test_support::admin_url();
    const auto q = url.find('?');
    if (q != std::string::npos) url.resize(q);
    url.resize(url.rfind('/') + 1);
    return url + name() + "?schema=public";
  }
};

// The service as files in a folder: the unit template and an "installed" marker. Commands start
// and stop a stand-in server as the service's process; `decline` makes every elevated run fail.
class FileServiceControl final : public ops::ServiceControl {
 public:
  // The port should be the one in the test's server.json, since that is where the code under test
  // looks for the service's process. The folder is made here so that the marker files can be
  // written at once.
  FileServiceControl(fs::path folder, std::uint16_t port) : folder_(std::move(folder)), port_(port) {
    fs::create_directories(folder_);
  }
  // Ends a process that the test left running; it does nothing if the service was stopped already.
  ~FileServiceControl() override { stop_service_process(); }

  // A declined call is still recorded, because recording comes first, so a test can count the
  // refused attempts too.
  bool decline = false;
  bool install_registers = true;
  // Used by the "start" command: how long the new process stays silent before it listens. A test
  // sets it before the start it is meant for.
  std::chrono::milliseconds start_delay{0};

  void set_config(bool present) {
    if (present) {
      ops_test::write_file(folder_ / "KovraServer.service", "[Unit]\n");
    } else {
      fs::remove(folder_ / "KovraServer.service");
    }
  }
  void set_installed(bool installed) {
    if (installed) {
      ops_test::write_file(folder_ / "installed", "");
    } else {
      fs::remove(folder_ / "installed");
    }
  }
  // Returns a copy made under the lock, so the caller compares a fixed list even if another
  // command is recorded meanwhile.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The service's process, started as the system would start it.
  void start_service_process(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    // At most one process is held. A process that ended by itself still counts as held until
    // stop_service_process clears it, so a new start needs that call first.
    if (process_) return;
    platform::os::SpawnOptions options;
    options.program = KOVRA_STANDIN_SERVER;
    options.env = {{"PORT", std::to_string(port_)},
                   {"JWT_ACCESS_SECRET", SECRET},
                   {"KOVRA_STANDIN_DELAY", std::to_string(delay.count() / 1000.0)}};
    options.output_file = folder_ / "service.log";
    process_ = platform::os::spawn(options);
  }
  void stop_service_process() {
    std::lock_guard lock(mutex_);
    if (!process_) return;
    // The process may have ended already, and this also runs from the destructor, which an
    // exception must not leave. Waiting after the kill makes sure the process is gone before the
    // method returns.
    try {
      process_->kill();
      process_->wait();
    } catch (const std::exception&) {
    }
    // Emptying the pointer is what lets a later start spawn a new process.
    process_.reset();
  }

  // Looks at the marker file on each call, so a change made by a test or by one of the scripts
  // counts at once.
  bool is_installed() override { return fs::exists(folder_ / "installed"); }
  bool run_service_command(const std::string& command) override {
    record(command);
    // Without the unit template a command fails just as a declined one does, but it has been
    // recorded by then.
    if (decline || !has_service_config()) return false;
    // Success means that the process was spawned, not that it answers. With a long start_delay
    // this gives an accepted start whose server stays silent.
    if (command == "start") {
      start_service_process(start_delay);
      return true;
    }
    if (command == "stop") {
      stop_service_process();
      return true;
    }
    return false;
  }
  bool run_elevated_script(const std::string& name) override {
    record(name);
    if (decline) return false;
    // The install script changes the marker and starts no process; with install_registers off it
    // would succeed and still leave the service uninstalled.
    if (name == ops::SERVICE_INSTALL_SCRIPT && install_registers) set_installed(true);
    if (name == ops::SERVICE_REMOVE_SCRIPT) set_installed(false);
    return true;
  }
  bool has_service_config() override { return fs::exists(folder_ / "KovraServer.service"); }
  fs::path config_path() override { return folder_ / "KovraServer.service"; }

 private:
  // The lock is released on return, before the command starts or stops the process. Those methods
  // take the same mutex, which is not recursive, so holding it across them would deadlock.
  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  fs::path folder_;
  std::uint16_t port_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::unique_ptr<platform::os::Process> process_;
};

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port with no listener, so that no server answers before the test starts one.
    port = test_support::closed_port();
    fs::create_directories(data_dir);
    old_program = dir / "old-program";
    ops_test::write_file(old_program, "");
    // Dates the program file a day back so that it does not look freshly updated. With a fresh
    // file start_api waits for the service instead of sending a start command, as
    // AfterAnUpdateTheServiceIsAwaitedWithoutAStartCommand shows.
    fs::last_write_time(old_program, fs::file_time_type::clock::now() - 24h);
  }
  void TearDown() override {
    // Several tests let these servers end themselves, so a failing kill or wait is passed over and
    // the remaining processes still get their turn.
    for (auto& p : foreign) {
      try {
        p->kill();
        p->wait();
      } catch (const std::exception&) {
      }
    }
    // Without a server.json the stop would go to the default port, to whatever else runs there.
    if (server_ops && fs::exists(data_dir / "server.json")) (void)ops::stop_api(*server_ops, true);
  }

  static fs::path server_program(bool standin_only = false) {
    const char* bin = std::getenv("KOVRA_SERVER_BIN");
    if (!standin_only && bin && *bin) return bin;
    return KOVRA_STANDIN_SERVER;
  }

  // The reference stays valid while server_ops holds the object; a second call in the same test
  // replaces that object.
  ops::ServerOps& make_ops(std::unique_ptr<ops::ServiceControl> service = nullptr, bool standin_only = false) {
    ops::OpsPaths paths;
    paths.data_dir = data_dir;
    paths.server_exe = server_program(standin_only);
    paths.version = "1.0.9";
    // Without a service of its own a test gets the disabled control, which keeps it away from a
    // service installed on the machine.
    paths.service = service ? std::move(service) : std::make_unique<ops::DisabledServiceControl>();
    paths.program_file = old_program;
    server_ops = ops::create_server_ops(std::move(paths));
    return *server_ops;
  }

  // The reference is taken before the pointer is moved away. Moving a unique_ptr leaves the object
  // where it is, so the test can go on steering the control after the ServerOps has taken it over.
  FileServiceControl& make_service_ops() {
    auto service = std::make_unique<FileServiceControl>(dir / "service", port);
    FileServiceControl& ref = *service;
    make_ops(std::move(service), true);
    return ref;
  }

  void write_config(const std::string& url, std::optional<std::string> secret = SECRET) {
    ops::ServerConfig config;
    config.databaseUrl = url;
    config.port = platform::json::Value(port);
    config.accessSecret = secret;
    config.refreshSecret = "test-refresh-secret";
    ops::save_server_config(config, data_dir / "server.json");
  }

  // A database with the whole schema, so that starts do not spend their time migrating.
  std::string configured_database() {
    // Made on first use and kept, so a further call in the same test works on the same database.
    if (!db) db.emplace();
    // Since the schema is complete before start_api runs, a start in these tests reports zero
    // applied migrations.
    ops::run_migrations_blocking(db->stored_url());
    write_config(db->stored_url());
    return db->stored_url();
  }

  // A server process that this ServerOps did not start.
  void start_foreign_server(std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
    // Spawned directly, so the ServerOps holds no child for it. That leaves the stop request over
    // the port as its way to end this server.
    platform::os::SpawnOptions options;
    options.program = KOVRA_STANDIN_SERVER;
    options.env = {{"PORT", std::to_string(port)}, {"JWT_ACCESS_SECRET", SECRET}};
    for (const auto& e : extra) options.env.push_back(e);
    options.output_file = dir / "foreign.log";
    // Kept in the list so that a test can wait for the exit code and TearDown can end what is
    // still running.
    foreign.push_back(platform::os::spawn(options));
    // A failed ASSERT leaves this helper but not the test that called it, which is why the callers
    // check HasFailure() right afterwards.
    ASSERT_TRUE(wait_for([this] { return healthy(); }, 60s));
  }

  // Asks the port and not a process, so the answer is the same for a child, a service process or a
  // foreign server.
  bool healthy() const { return ops::probe_health(port, ops::HEALTH_PROBE_TIMEOUT); }

  // Checks about every 50 ms until the limit. The check after the loop counts a condition that
  // came true during the last pause; it also means the condition runs once even with a limit of
  // zero.
  static bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return condition();
  }

  // Reads the file anew on each call, so a wait on log_has sees lines written by the child's
  // watcher in the meantime.
  std::string log_text() const { return ops_test::read_file(data_dir / "server.log"); }
  bool log_has(const std::string& text) const { return log_text().find(text) != std::string::npos; }

  // Declared first because data_dir and data_env are built from it. Members are destroyed in
  // reverse order, so the folder outlives the ServerOps and the database, and the database
  // outlives the ServerOps.
  ops_test::TempDir dir;
  fs::path data_dir = dir / "data";
  fs::path old_program;
  std::uint16_t port = 0;
  std::optional<TestDatabase> db;  // made by configured_database
  std::shared_ptr<ops::ServerOps> server_ops;
  std::vector<std::unique_ptr<platform::os::Process>> foreign;
  // The real server must listen on loopback only and use the test's data directory.
  ops_test::ScopedEnv host{"HOST", "127.0.0.1"};
  ops_test::ScopedEnv data_env{"KOVRA_SERVER_DATA_DIR", (dir / "data").string()};
};

TEST_F(Control, NothingStartsWithoutAConfiguredDatabase) {
  ops::ServerOps& o = make_ops();
  EXPECT_EQ(ops::start_api(o).message, "Önce PostgreSQL bağlantısını yapılandırın.");
  write_config("");
  // An empty database URL is treated like a missing file: the same message, and no log file comes
  // into being.
  EXPECT_EQ(ops::start_api(o).message, "Önce PostgreSQL bağlantısını yapılandırın.");
  EXPECT_FALSE(fs::exists(data_dir / "server.log"));
  EXPECT_FALSE(ops::api_process_running(o));
}

TEST_F(Control, StartsAChildThatAnswersAndStopsIt) {
  ops::ServerOps& o = make_ops();
  configured_database();
  ASSERT_FALSE(HasFailure());

  const ops::ActionResult started = ops::start_api(o);
  ASSERT_TRUE(started.ok) << started.message.value_or("");
  // The two flags tell the kinds of success apart: a new child has neither, a server that already
  // answers sets already_running, and a start by the service sets via_service.
  EXPECT_FALSE(started.already_running);
  EXPECT_FALSE(started.via_service);
  EXPECT_TRUE(ops::api_process_running(o));
  // The child takes HOST from this process: the line names that address.
  EXPECT_TRUE(log_has("] Kovra API başlatılıyor: 127.0.0.1:" + std::to_string(port) + "\n")) << log_text();
  // Then the version it serves and the migrations this start applied (none: the database is
  // migrated already).
  EXPECT_TRUE(log_has("] Sürüm: " + o.version + "; uygulanan göç: 0\n")) << log_text();
  ASSERT_TRUE(wait_for([this] { return healthy(); }, 30s)) << log_text();

  // Answering now: a second start does nothing but report it.
  const auto before = o.revision.load();
  const ops::ActionResult again = ops::start_api(o);
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.already_running);
  // The revision must move even though nothing was started. The check is a lower bound, which
  // leaves room for other bumps in the meantime.
  EXPECT_GE(o.revision.load(), before + 1);

  const ops::ServerStatus status = ops::collect_server_status(o);
  EXPECT_TRUE(status.configured);
  EXPECT_TRUE(status.api_healthy);
  EXPECT_TRUE(status.process_running);
  EXPECT_FALSE(status.service_installed);
  EXPECT_EQ(status.port, port);
  EXPECT_EQ(status.local_url, "http://127.0.0.1:" + std::to_string(port));
  // No public address has been looked up yet, so the URL carries a placeholder in place of the
  // host.
  EXPECT_EQ(status.public_url, "http://public-ip-bekleniyor:" + std::to_string(port));

  // The second argument tells the stop whether to pass over the service; false lets an installed
  // service be stopped by its own command.
  const ops::ActionResult stopped = ops::stop_api(o, false);
  EXPECT_TRUE(stopped.ok) << stopped.message.value_or("");
  EXPECT_FALSE(ops::api_process_running(o));
  EXPECT_FALSE(healthy());
  // The child's watcher has ended: nothing it could write comes after this.
  EXPECT_TRUE(wait_for([] { return !test_support::thread_named("kovra-api-izle"); }, 30s))
      << "the child's watcher still runs";
  EXPECT_TRUE(log_has("] Kovra API yönetim konsolundan durduruldu\n"));
  // This line belongs to a child that ends unasked. A requested stop must not produce it, which is
  // why the test first waits for the watcher thread to be gone.
  EXPECT_FALSE(log_has("Kovra API kapandı")) << log_text();
}

TEST_F(Control, TheChildGetsTheConfigurationInItsEnvironment) {
  ops::ServerOps& o = make_ops(nullptr, true);
  configured_database();
  ASSERT_FALSE(HasFailure());
  const fs::path env_file = dir / "env.json";
  ops_test::ScopedEnv record("KOVRA_STANDIN_ENV_FILE", env_file.string());
  ops_test::ScopedEnv uploads("KOVRA_UPLOAD_DIR", "/srv/kovra-uploads");
  ops_test::ScopedEnv releases("KOVRA_RELEASE_DIR", "");
  // Without an override the child would inherit this value; the configured URL has to win.
  ops_test::ScopedEnv stale("DATABASE_URL", "postgresql://stale");

  ASSERT_TRUE(ops::start_api(o).ok);
  // The file can exist before its content is written, so the wait asks for both before the text is
  // parsed.
  ASSERT_TRUE(wait_for([&] { return fs::exists(env_file) && !ops_test::read_file(env_file).empty(); }, 60s));
  ASSERT_TRUE(wait_for([this] { return healthy(); }, 60s));
  const auto env = platform::json::parse(ops_test::read_file(env_file));
  ASSERT_TRUE(env && env->is_object());
  std::string url = db->stored_url();
  // The schema parameter is part of the stored URL but not of the one the child gets.
  url.resize(url.find('?'));
  EXPECT_EQ((*env)["DATABASE_URL"], url);
  EXPECT_EQ((*env)["JWT_ACCESS_SECRET"], SECRET);
  EXPECT_EQ((*env)["JWT_REFRESH_SECRET"], "test-refresh-secret");
  EXPECT_EQ((*env)["KOVRA_SERVER_VERSION"], "1.0.9");
  EXPECT_EQ((*env)["PORT"], std::to_string(port));
  EXPECT_EQ((*env)["KOVRA_UPDATE_DIR"], (data_dir / "updates").string());
  EXPECT_EQ((*env)["KOVRA_UPLOAD_DIR"], "/srv/kovra-uploads");
  // KOVRA_RELEASE_DIR was set to an empty text, which counts as unset and gives the folder under
  // the data directory; the upload folder, set to a path, was passed on unchanged.
  EXPECT_EQ((*env)["KOVRA_RELEASE_DIR"], (data_dir / "releases").string());
  EXPECT_EQ((*env)["argv"], platform::json::Value::array());
}

TEST_F(Control, AChildNotYetAnsweringIsNotStartedTwice) {
  ops::ServerOps& o = make_ops(nullptr, true);
  configured_database();
  ASSERT_FALSE(HasFailure());
  // The child listens only after a minute: a second start that waited for its answer would
  // return with the child answering.
  ops_test::ScopedEnv slow("KOVRA_STANDIN_DELAY", "60");
  ASSERT_TRUE(ops::start_api(o).ok);
  const ops::ActionResult again = ops::start_api(o);
  EXPECT_TRUE(again.ok);
  // Not an error, yet not already_running either: that flag is for a server that answers, and this
  // child is still silent.
  EXPECT_FALSE(again.already_running);
  EXPECT_FALSE(healthy()) << "the second start waited for the child to answer";
  // The start line and the version line, once.
  const std::string log = log_text();
  // Counting line breaks shows the second start wrote nothing: one start gives two lines, a
  // repeated one would give four.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(Control, AnUnaskedEndIsLoggedWithItsExitCode) {
  ops::ServerOps& o = make_ops(nullptr, true);
  configured_database();
  ASSERT_FALSE(HasFailure());
  ops_test::ScopedEnv exit_after("KOVRA_STANDIN_EXIT_AFTER", "1");
  ops_test::ScopedEnv exit_code("KOVRA_STANDIN_EXIT_CODE", "7");
  ASSERT_TRUE(ops::start_api(o).ok);
  // Read after start_api has returned, so the bumps made by the start itself do not count and the
  // increase checked below has to come later.
  const auto before = o.revision.load();
  ASSERT_TRUE(wait_for([&] { return !ops::api_process_running(o); }, 60s));
  // The log line may arrive a moment after the child has stopped counting as running, so it gets a
  // wait of its own.
  EXPECT_TRUE(wait_for([this] { return log_has("] Kovra API kapandı (kod 7)\n"); }, 30s)) << log_text();
  EXPECT_GT(o.revision.load(), before);
}

TEST_F(Control, AMigrationFailureStartsNothing) {
  ops::ServerOps& o = make_ops();
  // A closed port refuses the connection at once, so the migration step fails without a long
  // timeout.
  write_config("postgresql://kovra:pw@127.0.0.1:" + std::to_string(test_support::closed_port()) +
               "/kovra?schema=public");
  const ops::ActionResult r = ops::start_api(o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "connect ECONNREFUSED");
  EXPECT_FALSE(ops::api_process_running(o));
  EXPECT_TRUE(log_has("] Error: connect ECONNREFUSED")) << log_text();
  // The start line is written after the migrations, so its absence shows that the start ended
  // before the server program's turn.
  EXPECT_FALSE(log_has("başlatılıyor"));
  EXPECT_FALSE(log_has(":pw@")) << "the password must not reach the log";
  // With position 0, rfind can match at the very beginning only, which makes this a prefix check.
  // The log holds the entry behind a "] " prefix, and last_log_error gives it back without that.
  EXPECT_EQ(ops::last_log_error(o.log()).rfind("Error: connect ECONNREFUSED", 0), 0u);
}

// A restore that did not finish: nothing is started on that data, and the log and the console
// say why and what to run.
TEST_F(Control, NothingStartsOverARestoreThatDidNotFinish) {
  ops::ServerOps& o = make_ops();
  configured_database();
  ASSERT_FALSE(HasFailure());
  ops_test::write_file(data_dir / ops::RESTORE_MARKER_FILE, R"({"archive": "/b/a.kovrabackup"})");
  // The expected text is taken from unfinished_restore, so the test ties start_api to that
  // function and not to a fixed wording. The optional must hold a value here, since the marker was
  // just written.
  const std::string message = *ops::unfinished_restore(data_dir);
  const ops::ActionResult r = ops::start_api(o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, message);
  EXPECT_FALSE(ops::api_process_running(o));
  EXPECT_FALSE(log_has("başlatılıyor"));
  EXPECT_EQ(ops::last_log_error(o.log()), "Error: " + message);
  EXPECT_FALSE(healthy());
}

TEST_F(Control, AProgramThatCannotStartIsReported) {
  // Built by hand because make_ops sets a server program that exists. The program_file is left
  // unset; with the service disabled this test does not depend on it.
  ops::OpsPaths paths;
  paths.data_dir = data_dir;
  paths.server_exe = dir / "missing-server";
  paths.version = "1.0.9";
  paths.service = std::make_unique<ops::DisabledServiceControl>();
  server_ops = ops::create_server_ops(std::move(paths));
  configured_database();
  ASSERT_FALSE(HasFailure());
  // The database is configured and migrated, so the start gets as far as spawning the program, and
  // that is the step that fails.
  const ops::ActionResult r = ops::start_api(*server_ops);
  EXPECT_EQ(r.message, (dir / "missing-server").string() + " başlatılamadı: No such file or directory");
  EXPECT_FALSE(ops::api_process_running(*server_ops));
  EXPECT_TRUE(log_has("] Error: " + *r.message)) << log_text();
}

TEST_F(Control, StopsAServerItDidNotStartThroughTheStopRequest) {
  ops::ServerOps& o = make_ops();
  // Stopping uses the port and the secret from this file and needs no database, so a URL that
  // leads nowhere will do.
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public");
  start_foreign_server();
  ASSERT_FALSE(HasFailure());
  const auto start = Clock::now();
  const ops::ActionResult r = ops::stop_api(o, false);
  EXPECT_TRUE(r.ok) << r.message.value_or("");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(foreign.back()->wait(), 0);  // the server ended itself
  EXPECT_TRUE(log_has("] Kovra API yönetim konsolundan durduruldu\n"));
}

TEST_F(Control, AServerThatRefusesTheStopIsStillRunning) {
  ops::ServerOps& o = make_ops();
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public", "another-secret");
  start_foreign_server();
  ASSERT_FALSE(HasFailure());
  const QuickPauses quick;
  const auto start = Clock::now();
  const ops::ActionResult r = ops::stop_api(o, false);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.message, "API süreci durmadı.");
  // Twenty probes have at least nineteen pauses between them: 19 × 0.3 s = 5.7 s. The bound of 5.5
  // s leaves a little room and becomes 550 ms after the division.
  EXPECT_GE(took, 5500ms / PAUSE_DIVISOR);  // 20 probes with 0.3 s pauses
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(healthy());
  // The line records that the stop was asked for; it is there even though the server goes on
  // running.
  EXPECT_TRUE(log_has("] Kovra API yönetim konsolundan durduruldu\n"));
  // The flag has to be lowered on the failure path as well as after a successful stop.
  EXPECT_FALSE(o.stopping.load());
}

TEST_F(Control, StoppingWithNothingRunningSucceeds) {
  ops::ServerOps& o = make_ops();
  // The test's own closed port: nothing this machine runs on the default port may answer.
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public");
  const auto before = o.revision.load();
  EXPECT_TRUE(ops::stop_api(o, false).ok);
  // Even a stop that finds no server bumps the revision, though it leaves the log alone.
  EXPECT_GE(o.revision.load(), before + 1);
  // Nothing was stopped: the log tells of no stop.
  EXPECT_FALSE(log_has("durduruldu")) << log_text();
}

TEST_F(Control, AStopForARestoreSaysSo) {
  ops::ServerOps& o = make_ops();
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public");
  start_foreign_server();
  ASSERT_FALSE(HasFailure());
  // The cause selects the log line. The stop itself runs as for the console: the foreign server
  // gets the request and ends with code 0.
  EXPECT_TRUE(ops::stop_api(o, false, ops::StopCause::restore).ok);
  EXPECT_EQ(foreign.back()->wait(), 0);
  EXPECT_TRUE(log_has("] Kovra API geri yükleme için durduruldu\n")) << log_text();
  EXPECT_FALSE(log_has("yönetim konsolundan")) << log_text();
}

TEST_F(Control, RestartStopsAndStartsAgain) {
  ops::ServerOps& o = make_ops();
  configured_database();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(ops::start_api(o).ok);
  ASSERT_TRUE(wait_for([this] { return healthy(); }, 30s));
  // Holding the first child keeps its memory in use, so the second cannot be given the same
  // address and the comparison of the two pointers below means something.
  std::shared_ptr<ops::ApiChild> first;
  {
    // The child pointer is replaced by the restart and is guarded by this mutex, so the test
    // copies it under the lock.
    std::lock_guard lock(o.child_mutex);
    first = o.child;
  }
  const ops::ActionResult r = ops::restart_api(o);
  EXPECT_TRUE(r.ok) << r.message.value_or("");
  std::shared_ptr<ops::ApiChild> second;
  {
    std::lock_guard lock(o.child_mutex);
    second = o.child;
  }
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(wait_for([this] { return healthy(); }, 30s));
  first.reset();
  // The end of the first child was asked for by the restart, so it must not be logged as an
  // unasked one.
  EXPECT_FALSE(log_has("Kovra API kapandı"));
}

// --- Service paths ------------------------------------------------------------------------

TEST_F(Control, StartsThroughAnInstalledServiceThatComesUpSlowly) {
  FileServiceControl& service = make_service_ops();
  service.set_config(true);
  service.set_installed(true);
  // The command succeeds at once while the server stays silent for two seconds, so start_api has
  // to go on probing after the command returns.
  service.start_delay = 2000ms;
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public");
  const ops::ActionResult r = ops::start_api(*server_ops);
  EXPECT_TRUE(r.ok) << r.message.value_or("");
  EXPECT_TRUE(r.via_service);
  EXPECT_EQ(service.calls(), std::vector<std::string>{"start"});
  // The server is the service's process and not a child of this ServerOps, although it answers on
  // the configured port.
  EXPECT_FALSE(ops::api_process_running(*server_ops));

  // Stopping goes through the service too.
  const ops::ActionResult stopped = ops::stop_api(*server_ops, false);
  EXPECT_TRUE(stopped.ok) << stopped.message.value_or("");
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(Control, AfterAnUpdateTheServiceIsAwaitedWithoutAStartCommand) {
  // This ServerOps's program file was written just now.
  const fs::path fresh = dir / "fresh-program";
  // Writing the file gives it the current modification time, which is what marks it as just
  // updated.
  ops_test::write_file(fresh, "");
  ops::OpsPaths paths;
  paths.data_dir = data_dir;
  paths.server_exe = KOVRA_STANDIN_SERVER;
  paths.version = "1.0.9";
  auto owned = std::make_unique<FileServiceControl>(dir / "service", port);
  FileServiceControl& updated = *owned;
  paths.service = std::move(owned);
  paths.program_file = fresh;
  server_ops = ops::create_server_ops(std::move(paths));

  updated.set_config(true);
  updated.set_installed(true);
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public");
  // Called directly and not through run_service_command, so the list of calls stays empty unless
  // start_api itself sends a command.
  updated.start_service_process(1500ms);  // the system brings the service up by itself
  const ops::ActionResult r = ops::start_api(*server_ops);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.via_service);
  EXPECT_TRUE(updated.calls().empty());
}

TEST_F(Control, ARefusedServiceStartIsReportedAfterItsProbes) {
  FileServiceControl& service = make_service_ops();
  service.set_config(true);
  service.set_installed(true);
  service.decline = true;
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public");
  const auto start = Clock::now();
  const ops::ActionResult r = ops::start_api(*server_ops);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.message, "Windows hizmeti başlatılamadı.");
  // Thirty probes have at least twenty-nine pauses between them: 29 × 0.4 s = 11.6 s, a little
  // above the bound. The pauses are not shortened here, since QuickPauses is created further down.
  EXPECT_GE(took, 11s);  // 30 probes with 0.4 s pauses
  EXPECT_LT(took, 20s);

  // An accepted start whose service never answers has its own text.
  const QuickPauses quick;
  service.decline = false;
  // A minute of silence is far longer than the shortened wait, so the command is accepted but no
  // answer comes in time.
  service.start_delay = 60000ms;
  EXPECT_EQ(ops::start_api(*server_ops).message, "Windows hizmeti başladı ancak API yanıt vermedi.");
}

TEST_F(Control, ADeclinedServiceStopFailsAtOnce) {
  FileServiceControl& service = make_service_ops();
  service.set_config(true);
  service.set_installed(true);
  service.decline = true;
  const auto start = Clock::now();
  const ops::ActionResult r = ops::stop_api(*server_ops, false);
  EXPECT_EQ(r.message, "Windows hizmeti durdurulamadı.");
  // A refused command leaves nothing to wait for, so the failure must come back without the pauses
  // of a normal stop.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(server_ops->stopping.load());
  EXPECT_FALSE(fs::exists(data_dir / "server.log"));

  // A restart whose stop fails returns exactly that failure and starts nothing.
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public");
  const ops::ActionResult restarted = ops::restart_api(*server_ops);
  EXPECT_EQ(restarted.message, "Windows hizmeti durdurulamadı.");
  // Two stops, one from stop_api and one from restart_api, and no "start": the restart ended with
  // its failed stop.
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"stop", "stop"}));
}

TEST_F(Control, SkippingTheServiceSendsTheStopRequestInstead) {
  FileServiceControl& service = make_service_ops();
  service.set_config(true);
  service.set_installed(true);
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public");
  start_foreign_server();
  ASSERT_FALSE(HasFailure());
  // Passing true leaves the service out even though it is installed; the empty list of calls and
  // the exit code 0 show that the request ended the server instead.
  EXPECT_TRUE(ops::stop_api(*server_ops, true).ok);
  EXPECT_TRUE(service.calls().empty());
  EXPECT_EQ(foreign.back()->wait(), 0);
}

TEST_F(Control, InstallingNeedsTheServiceConfiguration) {
  FileServiceControl& service = make_service_ops();
  // No template has been written yet. The check itself logs nothing that the test asks about; the
  // path in the log line below comes from config_path.
  EXPECT_FALSE(ops::check_service_config(*server_ops));
  const ops::ActionResult r = ops::install_service(*server_ops);
  EXPECT_EQ(r.message, "Windows hizmeti yapılandırması oluşturulamadı.");
  EXPECT_TRUE(service.calls().empty());
  const std::string line =
      "] Windows hizmeti yapılandırması bulunamadı: " + (dir / "service" / "KovraServer.service").string() + "\n";
  EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("durduruldu"), std::string::npos) << "nothing is stopped";

  service.set_config(true);
  EXPECT_TRUE(ops::check_service_config(*server_ops));
}

TEST_F(Control, InstallAndRemoveTheService) {
  FileServiceControl& service = make_service_ops();
  service.set_config(true);
  write_config("postgresql://u:p@127.0.0.1:1/x?schema=public");
  const ops::ActionResult installed = ops::install_service(*server_ops);
  EXPECT_TRUE(installed.ok) << installed.message.value_or("");
  EXPECT_TRUE(log_has("] Kovra Server Windows açılış servisi olarak kaydedildi\n"));
  // The script is the one call made; no separate "start" command is sent to the service.
  EXPECT_EQ(service.calls(), std::vector<std::string>{"kovra-server-install.sh"});

  const ops::ActionResult removed = ops::remove_service(*server_ops);
  EXPECT_TRUE(removed.ok);
  EXPECT_FALSE(removed.message.has_value());
  EXPECT_TRUE(log_has("] Kovra Server Windows açılış servisi kaldırıldı\n"));
}

TEST_F(Control, ADeclinedInstallRestartsTheServerAndSaysSo) {
  FileServiceControl& service = make_service_ops();
  service.set_config(true);
  service.decline = true;
  // A real, migrated database is needed because the server is started again after the declined
  // install, and a start applies migrations first.
  configured_database();
  ASSERT_FALSE(HasFailure());
  const QuickPauses quick;
  const auto start = Clock::now();
  const ops::ActionResult r = ops::install_service(*server_ops);
  // Twenty checks have at least nineteen pauses: 19 × 0.5 s = 9.5 s. The bound of 9 s becomes 900
  // ms after the division.
  EXPECT_GE(Clock::now() - start, 9s / PAUSE_DIVISOR);  // 20 checks with 0.5 s pauses
  EXPECT_EQ(r.message, "Yönetici izni verilmedi veya servis betiği bulunamadı.");
  // The server runs again, as a process of this object.
  EXPECT_TRUE(ops::api_process_running(*server_ops));

  // Removal with the prompt declined: no message, not ok, but its log line.
  const ops::ActionResult removed = ops::remove_service(*server_ops);
  EXPECT_FALSE(removed.ok);
  EXPECT_FALSE(removed.message.has_value());
  EXPECT_TRUE(log_has("] Kovra Server Windows açılış servisi kaldırıldı\n"));
}

TEST_F(Control, AnInstallThatCannotWorkHereStopsNothing) {
  // Where the service is turned off, as where systemd does not answer, the install says so at
  // once and the running server is left as it was.
  ops::ServerOps& o = make_ops();
  configured_database();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(ops::start_api(o).ok);
  ASSERT_TRUE(wait_for([this] { return healthy(); }, 60s)) << log_text();
  // Keeping the pointer allows the test to tell an untouched child from one that was stopped and
  // replaced; a health check could not see that difference.
  const std::shared_ptr<ops::ApiChild> child = o.child;
  const auto start = Clock::now();
  const ops::ActionResult r = ops::install_service(o);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(r.message, "Yönetici izni verilmedi veya servis betiği bulunamadı.");
  EXPECT_EQ(o.child, child);
  EXPECT_TRUE(healthy());
  EXPECT_TRUE(log_has("] Servis kaydı yapılamadı: Yönetici izni verilmedi veya servis betiği bulunamadı.\n"));
  EXPECT_EQ(log_text().find("durduruldu"), std::string::npos) << "nothing is stopped";
  (void)ops::stop_api(o, true);
}

// --- Configuration, backup and folder actions --------------------------------------------

TEST_F(Control, ConfiguringCreatesTheDatabaseAndKeepsTheSecrets) {
  ops::ServerOps& o = make_ops(nullptr, true);
  const std::string admin = test_support::admin_url();
  // Host, port and user of the test cluster.
  const auto at = admin.find('@');
  const auto colon = admin.find(':', at);
  const auto slash = admin.find('/', colon);
  ops::ConfigureRequest form;
  form.host = admin.substr(at + 1, colon - at - 1);
  form.port = std::stod(admin.substr(colon + 1, slash - colon - 1));
  form.user = admin.substr(admin.find("//") + 2, at - admin.find("//") - 2);
  // The test cluster has to accept this password, since the settings are tried on a real
  // connection.
  form.password = "x";
  // The process id keeps the names of test processes that run at the same time apart.
  const std::string created = "kovra_ops_cfg_" + std::to_string(::getpid());
  form.database = " Kovra_Ops_Cfg_" + std::to_string(::getpid()) + " ";  // stored trimmed, lower-cased
  form.api_port = port;

  const ops::ActionResult first = ops::configure_server(o, form);
  EXPECT_TRUE(first.ok) << first.message.value_or("") << log_text();
  const ops::ServerConfig saved = ops::load_server_config(o);
  EXPECT_EQ(saved.databaseUrl, "postgresql://" + form.user + ":x@" + form.host + ":" +
                                   admin.substr(colon + 1, slash - colon - 1) + "/" + created + "?schema=public");
  EXPECT_EQ(ops::port_from_value(saved.port), port);
  ASSERT_TRUE(saved.accessSecret && saved.refreshSecret);
  EXPECT_EQ(saved.accessSecret->size(), 96u);
  // The two secrets are made separately, so they must differ from each other as well as be
  // present.
  EXPECT_NE(*saved.accessSecret, *saved.refreshSecret);
  EXPECT_TRUE(log_has("] Yapılandırma kaydedildi; API portu " + std::to_string(port) + "\n"));
  EXPECT_EQ(ops_test::mode_of(data_dir / "server.json"), 0600u);
  EXPECT_TRUE(wait_for([this] { return healthy(); }, 60s)) << "restarted with the new settings";

  // Again, with an empty access secret stored: a new one for it, the refresh secret stays.
  ops::ServerConfig edited = saved;
  // An empty secret is treated like a missing one and replaced, while the one that holds a value
  // is kept.
  edited.accessSecret = "";
  ops::save_server_config(edited, data_dir / "server.json");
  EXPECT_TRUE(ops::configure_server(o, form).ok);
  const ops::ServerConfig again = ops::load_server_config(o);
  EXPECT_EQ(again.refreshSecret, saved.refreshSecret);
  EXPECT_EQ(again.accessSecret->size(), 96u);
  EXPECT_NE(again.accessSecret, saved.accessSecret);

  // The form opened on the saved connection, the password left empty: the saved one is kept, and
  // a form that changes nothing leaves server.json as it was (not even written again).
  ASSERT_EQ(ops::saved_connection(o)->password, "x");
  ops::ConfigureRequest keep = form;
  keep.password = "";
  // The flag is what gives the empty password field its meaning: use the saved password. The other
  // fields are compared with the saved connection as usual.
  keep.keep_saved_password = true;
  const std::string kept = ops_test::read_file(data_dir / "server.json");
  const auto written = fs::last_write_time(data_dir / "server.json");
  const ops::ActionResult same = ops::configure_server(o, keep);
  EXPECT_TRUE(same.ok) << same.message.value_or("") << log_text();
  EXPECT_EQ(ops_test::read_file(data_dir / "server.json"), kept);
  // Equal content alone could also come from writing the same text again; the unchanged
  // modification time shows that the file was not touched.
  EXPECT_EQ(fs::last_write_time(data_dir / "server.json"), written);
  EXPECT_TRUE(log_has("] Yapılandırma değişmedi; API portu " + std::to_string(port) + "\n"));
  // Another API port is written, with the saved password and secrets.
  keep.api_port = port + 1;
  EXPECT_TRUE(ops::configure_server(o, keep).ok);
  const ops::ServerConfig moved = ops::load_server_config(o);
  EXPECT_EQ(moved.databaseUrl, again.databaseUrl);
  EXPECT_EQ(ops::port_from_value(moved.port), port + 1);
  EXPECT_EQ(moved.accessSecret, again.accessSecret);
  // Back to the fixture's port, the one that healthy probes, before the failing forms are tried.
  keep.api_port = port;
  EXPECT_TRUE(ops::configure_server(o, keep).ok);

  // A wrong field fails before anything is tried and leaves server.json alone.
  const std::string before = ops_test::read_file(data_dir / "server.json");
  // A database name that begins with a digit is not accepted, so the form fails before a
  // connection is tried.
  form.database = "1abc";
  const ops::ActionResult bad = ops::configure_server(o, form);
  EXPECT_EQ(bad.message, "Veritabanı veya API portu ayarları geçersiz.");
  EXPECT_TRUE(log_has("] Error: Veritabanı veya API portu ayarları geçersiz.\n"));
  EXPECT_EQ(ops_test::read_file(data_dir / "server.json"), before);

  // No PostgreSQL on that port.
  form.database = created;
  const std::uint16_t nowhere = test_support::closed_port();
  form.port = nowhere;
  // The connection is tried before the settings are saved: the error names the host and port, and
  // the file keeps its old content.
  EXPECT_EQ(ops::configure_server(o, form).message,
            "connect ECONNREFUSED " + form.host + ":" + std::to_string(nowhere));
  EXPECT_EQ(ops_test::read_file(data_dir / "server.json"), before);

  (void)ops::stop_api(o, true);
  auto c = platform::pg::connect(admin);
  // This database was made by configure_server and not by TestDatabase, so nothing else drops it.
  // The server is stopped first, and FORCE ends the sessions that would otherwise make the drop
  // fail.
  c->exec_script("DROP DATABASE IF EXISTS " + platform::pg::quote_ident(created) + " WITH (FORCE)");
}

TEST_F(Control, BackupAndRestoreNeedAConfiguredDatabase) {
  ops::ServerOps& o = make_ops();
  EXPECT_EQ(ops::run_backup(o, dir / "x.kovrabackup", false).message, "Önce PostgreSQL bağlantısını yapılandır.");
  EXPECT_EQ(ops::run_restore(o, dir / "x.kovrabackup").message, "Önce hedef PostgreSQL bağlantısını yapılandır.");
  // The result is a failure to show or nothing; an empty optional means that the restore may go
  // on.
  ASSERT_TRUE(ops::require_restore_target(o).has_value());
  EXPECT_EQ(ops::require_restore_target(o)->message, "Önce hedef PostgreSQL bağlantısını yapılandır.");
  EXPECT_FALSE(fs::exists(data_dir / "server.log"));
  // A stored URL is enough for this check. The host is made up, so the answer does not depend on
  // reaching a database.
  write_config("postgresql://u:p@h/db?schema=public");
  EXPECT_FALSE(ops::require_restore_target(o).has_value());
}

TEST_F(Control, OpenFolderCreatesTheFolderAndOpensNothingWithoutAShell) {
  // SetUp has already made the folder, so it must go first for the test to show that open_folder
  // creates it.
  fs::remove_all(data_dir);
  ops::ServerOps& o = make_ops();
  ops_test::ScopedEnv no_shell("KOVRA_CONSOLE_NO_SHELL", "");
  ops::open_folder(o);
  EXPECT_TRUE(fs::is_directory(data_dir));
  EXPECT_EQ(ops_test::mode_of(data_dir), 0700u);
}

TEST_F(Control, TheStatusOfAnUnconfiguredServer) {
  ops::ServerOps& o = make_ops();
  ops::ServerStatus s = ops::collect_server_status(o);
  EXPECT_EQ(s.version, "1.0.9");
  EXPECT_FALSE(s.configured);
  // Without a server.json the port falls back to 4000, and both URLs below are built from that
  // number.
  EXPECT_EQ(s.port, 4000);
  EXPECT_EQ(s.local_url, "http://127.0.0.1:4000");
  EXPECT_EQ(s.public_url, "http://public-ip-bekleniyor:4000");
  EXPECT_EQ(s.updates_dir, (data_dir / "updates").string());
  EXPECT_EQ(s.update.state, "idle");
  EXPECT_EQ(s.log_tail, "");

  ops::ServerConfig config;
  // An empty URL together with a port separates the two questions: the port is used while the
  // server still counts as unconfigured.
  config.databaseUrl = "";
  config.port = platform::json::Value(5000);
  ops::save_server_config(config, data_dir / "server.json");
  {
    // Supplies the address for the lookup, so the test does not depend on a network.
    ops_test::ScopedEnv ip("KOVRA_PUBLIC_IP", "2001:db8::1");
    const auto before = o.revision.load();
    ops::refresh_public_ip(o);
    EXPECT_EQ(o.revision.load(), before + 1);
  }
  {
    // A failed lookup keeps the address and still bumps the revision.
    ops_test::ScopedEnv ip("KOVRA_PUBLIC_IP", "not-an-address");
    const auto before = o.revision.load();
    ops::refresh_public_ip(o);
    EXPECT_EQ(o.revision.load(), before + 1);
  }
  // The entry has no "Error:" at its start and is still found as the last error.
  ops::append_log(o.log(), "connection refused by peer");
  s = ops::collect_server_status(o);
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(s.port, 5000);
  EXPECT_EQ(s.public_ip, "2001:db8::1");
  // An IPv6 address needs square brackets in a URL, because its own colons could not be told from
  // the one before the port.
  EXPECT_EQ(s.public_url, "http://[2001:db8::1]:5000");
  EXPECT_EQ(s.last_error, "connection refused by peer");
  EXPECT_NE(s.log_tail.find("connection refused by peer"), std::string::npos);
}

TEST_F(Control, AFreshObjectAndItsUpdateSource) {
  // Unset so that a value from the surrounding environment cannot change which update source a new
  // object starts with.
  ops_test::ScopedEnv fake("KOVRA_CONSOLE_FAKE_UPDATE", std::nullopt);
  ops::ServerOps& o = make_ops();
  EXPECT_EQ(o.revision.load(), 0u);
  EXPECT_FALSE(ops::api_process_running(o));
  EXPECT_EQ(ops::current_public_ip(o), "");
  EXPECT_EQ(ops::current_update_source(o)->status(), ops::default_update_status("1.0.9"));
  auto replacement = std::make_shared<ops::FixedUpdateSource>(ops::default_update_status("2.0.0"));
  ops::set_update_source(o, replacement);
  EXPECT_EQ(ops::current_update_source(o), replacement);
  // A fresh object starts at 0, so exactly one bump comes from replacing the source; reading the
  // status and the address added none.
  EXPECT_EQ(o.revision.load(), 1u);
}

TEST(ResolvePaths, FollowTheEnvironment) {
  {
    ops_test::ScopedEnv dir("KOVRA_SERVER_DATA_DIR", "/srv/D");
    EXPECT_EQ(ops::resolve_data_dir(), "/srv/D");
  }
  {
    // Set but empty counts as unset, so the next variable decides and "Kovra" is appended to it,
    // which does not happen to KOVRA_SERVER_DATA_DIR.
    ops_test::ScopedEnv dir("KOVRA_SERVER_DATA_DIR", "");
    ops_test::ScopedEnv pd("ProgramData", "/srv/pd");
    EXPECT_EQ(ops::resolve_data_dir(), "/srv/pd/Kovra");
  }
  {
    ops_test::ScopedEnv dir("KOVRA_SERVER_DATA_DIR", std::nullopt);
    ops_test::ScopedEnv pd("ProgramData", std::nullopt);
    EXPECT_EQ(ops::resolve_data_dir(), "/var/lib/Kovra");
  }
  {
    // The empty value again counts as unset; the path that is found instead must be absolute and
    // end in the server's program name.
    ops_test::ScopedEnv exe("KOVRA_SERVER_EXE", "");
    const ops::OpsPaths paths = ops::resolve_ops_paths();
    EXPECT_EQ(paths.server_exe.filename(), "kovra-server");
    EXPECT_TRUE(paths.server_exe.is_absolute());
    EXPECT_EQ(paths.version, "1.0.9");
    EXPECT_FALSE(paths.headless);
  }
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  // Unset, empty and "0" leave the service on, while "1" and "yes" turn it off. The last value is
  // a lone byte that is not valid UTF-8, and it too leaves the service on.
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"\xff", false}};
  for (const auto& c : cases) {
    ops_test::ScopedEnv no_service("KOVRA_SERVER_NO_SERVICE", c.value);
    auto control = ops::select_service_control();
    // The choice shows in the type of the returned object, so the cast yields a pointer for the
    // disabled control and null for another one.
    EXPECT_EQ(dynamic_cast<ops::DisabledServiceControl*>(control.get()) != nullptr, c.disabled)
        << c.value.value_or("(unset)");
    if (!c.disabled) {
      // Without systemd the service reads as not installed.
      EXPECT_FALSE(control->is_installed());
    }
  }
}

}  // namespace
