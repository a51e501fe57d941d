// The operations facade ServerOps: starting, watching and stopping the server process, installing
// and removing the service, the status, configuration, backup and restore, each as an ActionResult.
#include "ops/ops.h"

#include "ops/backup.h"
#include "ops/cluster_mode.h"
#include "ops/data_dir.h"
#include "ops/migrate.h"
#include "ops/net.h"
#include "ops/restore.h"
#include "ops/runtime.h"
#include "ops/server_account.h"
#include "ops/text.h"
#include "os/files.h"
#include "os/process.h"
#include "os/system.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kovra::ops {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// =============================================================================================
// Facade

ApiChild::ApiChild(std::unique_ptr<platform::os::Process> p) : process(std::move(p)) {}
// Defined here because the header only forward-declares Process: the unique_ptr member needs the
// complete type from os/process.h to delete it.
ApiChild::~ApiChild() = default;

// data_dir is copied, not moved, because log_ reads paths.data_dir again at the end. Members are
// built in the order the class declares them, so version already holds its value when
// update_source is made from it. A null service is replaced by DisabledServiceControl, which lets
// the actions below use ops.service without a null check.
ServerOps::ServerOps(OpsPaths paths)
    : data_dir(paths.data_dir),
      server_exe(std::move(paths.server_exe)),
      version(std::move(paths.version)),
      service(paths.service ? std::move(paths.service) : std::make_shared<DisabledServiceControl>()),
      headless(paths.headless),
      program_file(std::move(paths.program_file)),
      update_source(std::make_shared<FixedUpdateSource>(initial_update_status(version))),
      log_(paths.data_dir / LOG_FILE) {}

OpsPaths resolve_ops_paths() {
  OpsPaths paths;
  // A variable that is set but empty counts as unset, so the search goes on with the folder of the
  // running program.
  if (auto exe = platform::os::env("KOVRA_SERVER_EXE"); exe && !exe->empty()) {
    paths.server_exe = *exe;
  } else if (auto self = platform::os::current_executable(); self && self->has_parent_path()) {
    paths.server_exe = self->parent_path() / SERVER_PROGRAM_NAME;
  } else {
    // Without a known folder for the running program only the bare program name is left.
    paths.server_exe = SERVER_PROGRAM_NAME;
  }
  paths.data_dir = resolve_data_dir();
  // Needs data_dir and server_exe, so both must be settled before this call.
  paths.service = select_service_control(paths.data_dir, paths.server_exe);
  paths.version = std::string(OPS_VERSION);
  paths.headless = false;
  // When the lookup fails the path stays empty, and recently_updated then answers false.
  if (auto self = platform::os::current_executable()) paths.program_file = *self;
  return paths;
}

std::shared_ptr<ServerOps> create_server_ops(OpsPaths paths) { return std::make_shared<ServerOps>(std::move(paths)); }

ServerConfig load_server_config(const ServerOps& ops) { return read_server_config(ops.server_config_path()); }

namespace {

// server.json, or none when it cannot be read.
std::optional<ServerConfig> try_load_server_config(const ServerOps& ops) {
  // A missing and a malformed file look the same to the callers, which carry on with defaults. Use
  // load_server_config where the reason matters.
  try {
    return load_server_config(ops);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint16_t configured_port(const std::optional<ServerConfig>& config) {
  return config ? port_from_value(config->port) : DEFAULT_API_PORT;
}

}  // namespace

std::uint16_t read_configured_port(const ServerOps& ops) { return configured_port(try_load_server_config(ops)); }

// Tells whether a child is held, without asking the process itself. The pointer is cleared by
// watch_api_child when the process ends and by stop_api when it takes the child over, so a server
// run by the service gives false here.
bool api_process_running(ServerOps& ops) {
  std::lock_guard lock(ops.child_mutex);
  return ops.child != nullptr;
}

std::shared_ptr<UpdateSource> current_update_source(ServerOps& ops) {
  std::lock_guard lock(ops.update_source_mutex);
  return ops.update_source;
}

void set_update_source(ServerOps& ops, std::shared_ptr<UpdateSource> source) {
  // Keeps the replaced source alive past the lock. If its last reference went away inside, its
  // destructor would run with update_source_mutex held, and one that called current_update_source
  // would deadlock on the non-recursive mutex.
  std::shared_ptr<UpdateSource> old;
  {
    std::lock_guard lock(ops.update_source_mutex);
    old = std::exchange(ops.update_source, std::move(source));
  }
  old.reset();  // released outside the lock
  ops.bump();
}

namespace {

// The revision moves only when append_log reports true. A caller that must wake the console in any
// case also calls bump itself, as stop_api does.
void log_and_bump(ServerOps& ops, std::string_view message) {
  if (append_log(ops.log(), message)) ops.bump();
}

// Reads server.json again for every probe, so a wait that is under way follows a port changed in
// the file.
bool probe(const ServerOps& ops) { return probe_health(read_configured_port(ops), HEALTH_PROBE_TIMEOUT); }

// One pause of the waits for the server and the service below. A test hook that production
// never sets, KOVRA_TEST_OPS_PAUSE_DIVISOR (a whole number), divides every such pause and keeps
// their counts, so that tests of what the waits decide need not take their real time.
void check_pause(std::chrono::milliseconds length) {
  if (const auto divisor = platform::os::env("KOVRA_TEST_OPS_PAUSE_DIVISOR")) {
    const long n = std::strtol(divisor->c_str(), nullptr, 10);
    // strtol yields 0 for text that is no number, and the test for more than 1 keeps that from
    // dividing. With a divisor of 100 a 400 ms pause becomes 4 ms; the division is whole, so 300
    // ms by 1000 becomes no pause.
    if (n > 1) length /= n;
  }
  std::this_thread::sleep_for(length);
}

// Probes up to `count` times with `length` pauses after every probe that gets no answer.
bool wait_until_answering(const ServerOps& ops, int count, std::chrono::milliseconds length) {
  // The pause also follows the last failed probe, so 30 rounds of 400 ms take at least 12 s before
  // the answer is false.
  for (int i = 0; i < count; ++i) {
    if (probe(ops)) return true;
    check_pause(length);
  }
  return false;
}

// Probes up to `count` times with `length` pauses after every probe that still gets an answer.
void wait_until_silent(const ServerOps& ops, int count, std::chrono::milliseconds length) {
  // Gives no result when the rounds run out: stop_api probes once more at its end and judges by
  // that.
  for (int i = 0; i < count; ++i) {
    if (!probe(ops)) return;
    check_pause(length);
  }
}

// The running program's file was written within the last 180 s (an update was just installed).
bool recently_updated(const fs::path& program_file) {
  if (program_file.empty()) return false;
  std::error_code ec;
  const auto written = fs::last_write_time(program_file, ec);
  if (ec) return false;
  const auto now = fs::file_time_type::clock::now();
  const auto age = now - written;
  // A write time in the future, as after the clock was set back, gives a negative age and counts
  // as not recent. The upper bound is exclusive: 179 s is recent, 180 s is not.
  return age >= fs::file_time_type::duration::zero() && age < std::chrono::seconds(180);
}

bool has_database(const std::optional<ServerConfig>& config) {
  return config && config->databaseUrl && !config->databaseUrl->empty();
}

// server.json when it names a database.
std::optional<ServerConfig> configured(const ServerOps& ops) {
  auto config = try_load_server_config(ops);
  if (!has_database(config)) return std::nullopt;
  return config;
}

// The log gets the whole chain of nested errors, the caller only the outermost message, which is
// the one shown to the operator.
ActionResult failed_action(ServerOps& ops, const std::exception_ptr& error) {
  log_and_bump(ops, format_error_chain(error));
  return ActionResult::failure(error_head_message(error));
}

std::string folder_env(const char* name, const fs::path& fallback) {
  if (auto v = platform::os::env(name); v && !v->empty()) return *v;
  return fallback.string();
}

void start_named_thread(const char* name, std::function<void()> body) {
  std::thread t(std::move(body));
  // Must come before detach, after which the thread object no longer has a handle. Linux allows 15
  // characters for a thread name; a longer one is refused and the thread keeps its old name.
  if (name) pthread_setname_np(t.native_handle(), name);
  // Nobody joins the thread, so its body has to own all it uses; the callers capture shared
  // pointers for that. When no thread can be created the constructor above throws
  // std::system_error, which the callers handle.
  t.detach();
}

}  // namespace

// =============================================================================================
// Starting

ActionResult start_api(ServerOps& ops) {
  // The checks run from cheap refusals to the real start: a configured database, no unfinished
  // restore, no server answering, no child held, then the service, and only without one a process
  // of its own. Success from that last path means that the process was spawned, not that it
  // answers yet.
  const auto config = configured(ops);
  if (!config) return ActionResult::failure(MSG_CONFIGURE_FIRST);
  // A restore that runs, or one killed half-way: no server on that data.
  if (auto unfinished = unfinished_restore(ops.data_dir)) {
    return failed_action(ops, std::make_exception_ptr(std::runtime_error(*unfinished)));
  }

  // Any server that answers on the configured port counts, whoever started it: this object, the
  // service or a start by hand.
  if (probe(ops)) {
    ops.bump();
    ActionResult r = ActionResult::success();
    r.already_running = true;
    return r;
  }
  // A child is held but does not answer yet, so it is probably still starting. A second process
  // would compete with it for the same port.
  if (api_process_running(ops)) return ActionResult::success();

  // With a service installed this branch returns in every case and never falls through to
  // spawning, so that two servers do not run side by side. A headless object skips the service and
  // spawns the process itself.
  if (!ops.headless && ops.service->is_installed()) {
    // Just after an update the service may be on its way up by itself.
    bool up = recently_updated(ops.program_file) && wait_until_answering(ops, 150, 400ms);
    // Only picks the failure text below. Whether the server answers decides the result, even when
    // the start command reported a failure.
    bool command_ok = false;
    // The wait above lasts up to 150 pauses of 400 ms, a minute, and is made only after a recent
    // update. After the start command 30 pauses, 12 s, have to do.
    if (!up) {
      command_ok = ops.service->run_service_command("start");
      up = wait_until_answering(ops, 30, 400ms);
    }
    if (up) {
      ops.bump();
      ActionResult r = ActionResult::success();
      r.via_service = true;
      return r;
    }
    return ActionResult::failure(command_ok ? MSG_SERVICE_NO_ANSWER : MSG_SERVICE_START_FAILED);
  }

  try {
    // Run as root on the data folder of another user (the service's), the server runs as that
    // user, as the service runs it: never as root on files that are not root's.
    const auto owner = foreign_data_dir_owner(ops.data_dir);
    // An owner without an account leaves no user to switch to, so the start ends here instead of
    // going on as root.
    if (owner && !owner->account) throw std::runtime_error(owner_without_account_message(*owner));

    // The folder comes first because the log lies in it. Both steps throw on failure, and the
    // start then ends before anything was migrated or spawned.
    platform::os::create_private_directories(ops.data_dir);
    const fs::path log_file = ops.log().path();
    platform::os::append_private_file(log_file, "");  // the log must open for appending

    platform::os::SpawnOptions options;
    options.program = ops.server_exe;
    // The server writes into the same server.log as these actions, so the log tail in the status
    // shows the lines of both.
    options.output_file = log_file;
    options.new_session = true;
    if (owner) {
      // As the unit and a start by hand start it: the managed start, which reads server.json
      // itself, so that no secret stands in its environment; the owner's account and groups, a
      // fresh environment, the root folder, files for the owner alone. That start migrates and
      // writes its start lines into the log itself.
      log_and_bump(ops, "Kovra API veri klasörünün sahibi " + owner->account->name + " olarak çalışacak");
      options.args = {"--kovra-server"};
      options.env = account_environment(*owner->account, ops.data_dir);
      options.clear_env = true;
      options.account = owner->account;
      options.working_directory = "/";
      // The mask clears all bits for group and others: a file asked for with 0666 is created as
      // 0600, a folder asked for with 0777 as 0700.
      options.umask = 0077;
    } else {
      const bool cluster = config->cluster.value_or(false);
      // Runs before the spawn, and its exception ends the start: the new server never meets a
      // database whose migration failed.
      const MigrationReport migrations = migrate_for_start(*config->databaseUrl, cluster);

      const std::uint16_t port = port_from_value(config->port);
      // The child inherits HOST: the line names the address it binds.
      const std::string host = platform::os::env("HOST").value_or("0.0.0.0");
      log_and_bump(ops, "Kovra API başlatılıyor: " + (host.empty() ? std::string("0.0.0.0") : host) + ":" +
                            std::to_string(port));
      log_and_bump(ops, start_version_line(ops.version, migrations));

      std::string database_url;
      // A URL that strip_schema_param cannot take apart is passed on as stored instead of failing
      // the start.
      try {
        database_url = strip_schema_param(*config->databaseUrl);
      } catch (const std::exception&) {
        database_url = *config->databaseUrl;
      }
      // The environment is not cleared on this path, so these entries come on top of the inherited
      // ones. The update folder is always the one in the data directory, while the upload and
      // release folders give way to variables of the same names.
      options.env = {
          {"DATABASE_URL", database_url},
          {"JWT_ACCESS_SECRET", config->accessSecret.value_or("")},
          {"JWT_REFRESH_SECRET", config->refreshSecret.value_or("")},
          {"KOVRA_SERVER_VERSION", ops.version},
          {"PORT", std::to_string(port)},
          {"KOVRA_UPDATE_DIR", (ops.data_dir / "updates").string()},
          {"KOVRA_UPLOAD_DIR", folder_env("KOVRA_UPLOAD_DIR", ops.data_dir / "uploads")},
          {"KOVRA_RELEASE_DIR", folder_env("KOVRA_RELEASE_DIR", ops.data_dir / "releases")},
      };
      if (cluster) options.env.emplace_back("KOVRA_CLUSTER", "1");
    }
    std::unique_ptr<platform::os::Process> process;
    try {
      process = platform::os::spawn(options);
    } catch (const std::system_error& e) {
      // Puts the program's path in front of the system's reason, since the operator sees only the
      // head message. Other exceptions go to the outer handler unchanged.
      throw std::runtime_error(ops.server_exe.string() + " başlatılamadı: " + e.code().message());
    }

    auto child = std::make_shared<ApiChild>(std::move(process));
    {
      // The child must be stored before its watcher starts. A process that ends at once would
      // otherwise be looked for in ops.child too early, and the dead child stored afterwards would
      // make the server look running.
      std::lock_guard lock(ops.child_mutex);
      ops.child = child;
    }
    // Works only on an object owned by a shared_ptr, as create_server_ops makes it; on another one
    // shared_from_this throws std::bad_weak_ptr. The detached threads hold this pointer, so the
    // ServerOps lives at least as long as they do.
    auto self = ops.shared_from_this();
    try {
      start_named_thread("kovra-api-izle", [self, child] { watch_api_child(self, child); });
    } catch (const std::system_error&) {
      // the start stands without a watcher
    }
    try {
      // The server needs a moment before it answers. This late bump makes the console read the
      // status again a second after the spawn.
      start_named_thread(nullptr, [self] {
        std::this_thread::sleep_for(1s);
        self->bump();
      });
    } catch (const std::system_error&) {
    }
    return ActionResult::success();
  } catch (...) {
    return failed_action(ops, std::current_exception());
  }
}

// Polls instead of blocking in a wait, because process_mutex must be free between two looks for
// stop_api to get at the process. An exit is therefore noticed up to about 250 ms late.
void watch_api_child(std::shared_ptr<ServerOps> ops, std::shared_ptr<ApiChild> child) {
  for (;;) {
    if (child->stop_requested) return;
    std::optional<int> code;
    {
      std::lock_guard lock(child->process_mutex);
      try {
        code = child->process->try_wait();
      } catch (const std::exception&) {
        return;
      }
    }
    if (!code) {
      std::this_thread::sleep_for(250ms);
      continue;
    }
    // Looked at again because stop_api may have set the flag after the check at the top of the
    // loop. It then reports the end itself, and a second line here would make a wanted stop look
    // like a crash.
    if (child->stop_requested) return;
    {
      std::lock_guard lock(ops->child_mutex);
      // Compared first, because a stop and a new start may have put another child there, which
      // must not be dropped.
      if (ops->child == child) ops->child.reset();
    }
    if (!ops->stopping) {
      log_and_bump(*ops, "Kovra API kapandı (kod " + std::to_string(static_cast<std::int32_t>(*code)) + ")");
    }
    // Needed besides log_and_bump, which is skipped during a stop and does not bump when the line
    // could not be written: the running state has changed either way.
    ops->bump();
    return;
  }
}

// =============================================================================================
// Stopping

ActionResult stop_api(ServerOps& ops, bool skip_service, StopCause cause) {
  // Handles one of three cases: a child of this object, else the installed service unless
  // skip_service is set, else a server of unknown origin that answers on the port. While the flag
  // is up, watch_api_child writes no line about an ended process.
  ops.stopping = true;
  bool stopped = false;
  std::shared_ptr<ApiChild> child;
  {
    std::lock_guard lock(ops.child_mutex);
    // Taken out under the lock, so from here on api_process_running says false and a second
    // stop_api cannot take the same child.
    child = std::move(ops.child);
    ops.child.reset();
  }
  if (child) {
    stopped = true;
    // Set before the lock and the kill. The watcher either sees it at the top of its loop or, if
    // it was waiting for the lock, right after its look at the process.
    child->stop_requested = true;
    std::lock_guard lock(child->process_mutex);
    try {
      child->process->kill();
    } catch (const std::exception&) {
      // it may have ended already
    }
    // Waits at most 25 times 100 ms, 2.5 s, for the process to end. process_mutex stays held
    // meanwhile, so the watcher waits until this is over.
    for (int i = 0; i < 25; ++i) {
      try {
        if (child->process->try_wait()) break;
      } catch (const std::exception&) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  } else if (!skip_service && ops.service->is_installed()) {
    if (!ops.service->run_service_command("stop")) {
      // The early return has to lower the flag as well, or later unexpected exits would go
      // unlogged.
      ops.stopping = false;
      return ActionResult::failure(MSG_SERVICE_STOP_FAILED);
    }
    stopped = true;
    // Up to 30 pauses of 300 ms, 9 s, for the service's server to fall silent after the command
    // returned.
    wait_until_silent(ops, 30, 300ms);
  } else if (probe(ops)) {
    stopped = true;
    const auto config = try_load_server_config(ops);
    // There is no process handle for this server, so it is asked over its port, with the access
    // secret from server.json. It then gets up to 20 pauses of 300 ms, 6 s.
    request_api_stop(configured_port(config), config ? config->accessSecret.value_or("") : "");
    wait_until_silent(ops, 20, 300ms);
  }
  child.reset();

  ops.stopping = false;
  // Nothing was running: no line, so that the log never tells of a stop that did not happen.
  if (stopped)
    log_and_bump(ops, cause == StopCause::restore ? "Kovra API geri yükleme için durduruldu"
                                                  : "Kovra API yönetim konsolundan durduruldu");
  // Also reached when nothing was running or the log line failed, so the console refreshes after
  // every stop that gets this far.
  ops.bump();
  // The port has the last word: even after the child was killed, another server still answering
  // there makes the stop a failure.
  if (probe(ops)) return ActionResult::failure(MSG_API_STILL_RUNNING);
  return ActionResult::success();
}

ActionResult restart_api(ServerOps& ops) {
  ActionResult stopped = stop_api(ops, false);
  // A server that would not stop still holds the port, so no start is tried and its failure is
  // passed on. That nothing was running counts as a successful stop.
  if (!stopped.ok) return stopped;
  return start_api(ops);
}

// =============================================================================================
// Service installation

namespace {

void log_missing_service_config(ServerOps& ops) {
  log_and_bump(ops, "Windows hizmeti yapılandırması bulunamadı: " + ops.service->config_path().string());
}

}  // namespace

bool check_service_config(ServerOps& ops) {
  if (ops.service->has_service_config()) return true;
  log_missing_service_config(ops);
  return false;
}

ActionResult install_service(ServerOps& ops) {
  // The checks come before stop_api so that a refused install leaves the running server alone.
  // Past them the server is stopped, and the script then registers the service.
  if (!ops.service->has_service_config()) {
    log_missing_service_config(ops);
    return ActionResult::failure(MSG_SERVICE_CONFIG_MISSING);
  }
  // Nothing is stopped for an install that cannot work.
  if (auto blocker = ops.service->install_blocker()) {
    log_and_bump(ops, "Servis kaydı yapılamadı: " + *blocker);
    return ActionResult::failure(*blocker);
  }
  (void)stop_api(ops, false);
  const bool script_ran = ops.service->run_elevated_script(SERVICE_INSTALL_SCRIPT);
  // Registration is polled up to 20 times with 500 ms pauses, about 10 s, whatever the script
  // reported: that the service is there decides, not the script's result.
  for (int i = 0; i < 20; ++i) {
    if (ops.service->is_installed()) {
      log_and_bump(ops, "Kovra Server Windows açılış servisi olarak kaydedildi");
      ops.bump();
      return ActionResult::success();
    }
    check_pause(500ms);
  }
  (void)start_api(ops);
  // By now start_api has been called to bring back the server stopped for the install. Its result
  // is not returned, since the action that failed is the install.
  return ActionResult::failure(script_ran ? MSG_SERVICE_NOT_REGISTERED : MSG_ELEVATION_REFUSED);
}

ActionResult remove_service(ServerOps& ops) {
  const bool script_ran = ops.service->run_elevated_script(SERVICE_REMOVE_SCRIPT);
  // Waits up to 10 s for the registration to disappear, because start_api, called next, would
  // otherwise take the path through the service again.
  for (int i = 0; i < 20; ++i) {
    if (!ops.service->is_installed()) break;
    check_pause(500ms);
  }
  (void)start_api(ops);
  log_and_bump(ops, "Kovra Server Windows açılış servisi kaldırıldı");
  ops.bump();
  ActionResult r;
  // Both must hold: the script ran and the service is gone. No message is set, so the caller has
  // to cope with a failure without text.
  r.ok = script_ran && !ops.service->is_installed();
  return r;
}

// =============================================================================================
// Status

ServerStatus collect_server_status(ServerOps& ops) {
  ServerStatus status;
  // Read once for both the port and the configured flag, so that the two come from the same state
  // of the file.
  const auto config = try_load_server_config(ops);
  status.service_installed = ops.service->is_installed();
  status.port = configured_port(config);
  status.public_ip = current_public_ip(ops);
  std::string host;
  if (status.public_ip.empty()) {
    host = "public-ip-bekleniyor";
  } else if (status.public_ip.find(':') != std::string::npos) {
    host = "[" + status.public_ip + "]";
  } else {
    host = status.public_ip;
  }
  status.version = ops.version;
  status.configured = has_database(config);
  status.api_healthy = probe_health(status.port, HEALTH_PROBE_TIMEOUT);
  // Independent of api_healthy: a server run by the service is healthy with no process held here,
  // and a child just spawned is held before it answers.
  status.process_running = api_process_running(ops);
  status.public_url = "http://" + host + ":" + std::to_string(status.port);
  status.local_url = "http://127.0.0.1:" + std::to_string(status.port);
  // File names on Linux are plain bytes and need not be valid UTF-8, so they are converted for
  // display.
  status.data_dir = utf8_lossy(ops.data_dir.string());
  status.updates_dir = utf8_lossy((ops.data_dir / "updates").string());
  status.log_tail = tail_lines(ops.log().path(), STATUS_LOG_LINES);
  status.last_error = last_log_error(ops.log());
  status.update = current_update_source(ops)->status();
  return status;
}

void refresh_public_ip(ServerOps& ops) {
  // The lookup runs before the lock is taken, so readers of the address never wait for the
  // network. When it fails the last known address stays.
  if (auto ip = lookup_public_ip()) {
    std::lock_guard lock(ops.public_ip_mutex);
    ops.public_ip = *ip;
  }
  ops.bump();
}

std::string current_public_ip(ServerOps& ops) {
  std::lock_guard lock(ops.public_ip_mutex);
  return ops.public_ip;
}

// =============================================================================================
// Configuration

std::optional<SavedConnection> saved_connection(const ServerOps& ops) {
  const auto stored = try_load_server_config(ops);
  if (!has_database(stored)) return std::nullopt;
  // None as well when the stored URL cannot be parsed, not only when there is no URL.
  return parse_saved_connection(*stored->databaseUrl);
}

// Works in a fixed order: check the form, prepare the database, write server.json, restart. An
// error in one of the first three steps goes to the log and the caller, and the running server is
// not restarted.
ActionResult configure_server(ServerOps& ops, const ConfigureRequest& request) {
  try {
    const std::optional<ServerConfig> stored = try_load_server_config(ops);
    std::optional<SavedConnection> saved;
    if (has_database(stored)) saved = parse_saved_connection(*stored->databaseUrl);
    ConfigureRequest form = request;
    // A typed password wins over the wish to keep the saved one.
    form.keep_saved_password = request.keep_saved_password && request.password.empty();
    if (form.keep_saved_password) {
      if (!saved) throw std::runtime_error(std::string(INVALID_CONFIGURE_REQUEST));
      form.password = saved->password;
    }
    auto checked = validate_configure_request(form);
    if (auto* error = std::get_if<std::string>(&checked)) throw std::runtime_error(*error);
    const auto& valid = std::get<ValidConfigureRequest>(checked);

    // Runs on a thread of ops_runtime() while this one waits, which is why valid can be captured
    // by reference. It comes before the save, so a database that cannot be reached leaves
    // server.json as it was.
    ops_runtime().run_blocking(
        [&valid] { ensure_database(valid.host, valid.port, valid.user, valid.password, valid.ssl, valid.database); });

    // Read again after the database work, which may have taken a while, so that the values carried
    // over are the ones in the file now.
    const ServerConfig current = try_load_server_config(ops).value_or(ServerConfig{});
    ServerConfig next;
    next.databaseUrl = build_database_url(valid);
    // The stored URL stays as it was written when it names the same connection.
    if (saved && parse_saved_connection(*next.databaseUrl) == saved && has_database(current)) {
      next.databaseUrl = current.databaseUrl;
    }
    // A stored value that reads as the requested port keeps its own JSON form; otherwise the
    // checked number is written.
    next.port = current.port && port_from_value(current.port) == valid.api_port ? *current.port
                                                                                : platform::json::Value(valid.api_port);
    // Existing secrets are kept, since tokens signed with the old ones would no longer verify
    // after a change. A new one is 96 hex digits made from 48 random bytes.
    next.accessSecret = current.accessSecret && !current.accessSecret->empty() ? *current.accessSecret : random_hex(48);
    next.refreshSecret =
        current.refreshSecret && !current.refreshSecret->empty() ? *current.refreshSecret : random_hex(48);
    next.cluster = current.cluster;  // the form does not ask for it: kept as the file had it
    // A form that changes nothing leaves the file alone.
    if (render_server_config(current) == render_server_config(next)) {
      log_and_bump(ops, "Yapılandırma değişmedi; API portu " + std::to_string(valid.api_port));
    } else {
      save_server_config(next, ops.server_config_path());
      log_and_bump(ops, "Yapılandırma kaydedildi; API portu " + std::to_string(valid.api_port));
    }
  } catch (...) {
    return failed_action(ops, std::current_exception());
  }
  (void)restart_api(ops);
  // Says that the configuration stands, not that the server came up: the restart's result is not
  // passed on, and the status shows whether it answers.
  return ActionResult::success();
}

// =============================================================================================
// Backup, restore, folder

ActionResult run_backup(ServerOps& ops, const fs::path& target, bool include_releases) {
  const auto config = configured(ops);
  if (!config) return ActionResult::failure(MSG_BACKUP_CONFIGURE_FIRST);
  log_and_bump(ops, "Kovra Server yedeği hazırlanıyor");
  try {
    // Takes the stored URL as it is. In contrast to the restore, no stop or start callback goes
    // along.
    BackupRequest request;
    request.database_url = *config->databaseUrl;
    request.data_dir = ops.data_dir;
    request.target = target;
    request.version = ops.version;
    request.include_releases = include_releases;
    const BackupResult result = create_backup(request);
    log_and_bump(ops, "Yedek oluşturuldu: " + utf8_lossy(result.path.string()));
    ActionResult r = ActionResult::success();
    r.path = result.path;
    return r;
  } catch (...) {
    const auto error = std::current_exception();
    // Does the work of failed_action by hand so that the log line can say that it was the backup
    // that failed.
    log_and_bump(ops, "Yedek oluşturulamadı: " + format_error_chain(error));
    return ActionResult::failure(error_head_message(error));
  }
}

ActionResult run_restore(ServerOps& ops, const fs::path& archive) {
  const auto config = configured(ops);
  if (!config) return ActionResult::failure(MSG_RESTORE_CONFIGURE_FIRST);
  log_and_bump(ops, "Yedek yükleniyor: " + utf8_lossy(archive.string()));
  try {
    RestoreRequest request;
    request.database_url = *config->databaseUrl;
    request.data_dir = ops.data_dir;
    request.archive = archive;
    // restore_backup decides when the server stops and starts. Since start_api refuses while
    // unfinished_restore reports something, the restore has to be finished on disk before it calls
    // start_server.
    request.stop_server = [&ops] { return stop_api(ops, false, StopCause::restore); };
    request.start_server = [&ops] { return start_api(ops); };
    const BackupManifest manifest = restore_backup(request);
    std::string created = "tarih bilinmiyor";
    if (manifest.is_object()) {
      auto it = manifest.find("createdAt");
      // The manifest comes from the archive, so the field is checked for presence, type and
      // content before use. If one check fails the log line says that the date is unknown.
      if (it != manifest.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        created = it->get<std::string>();
      }
    }
    log_and_bump(ops, "Yedek başarıyla yüklendi (" + created + ")");
    return ActionResult::success();
  } catch (...) {
    const auto error = std::current_exception();
    log_and_bump(ops, "Yedek yüklenemedi: " + format_error_chain(error));
    return ActionResult::failure(error_head_message(error));
  }
}

// Makes the same check as run_restore with the same message, so a caller can refuse before it has
// an archive to name.
std::optional<ActionResult> require_restore_target(ServerOps& ops) {
  if (configured(ops)) return std::nullopt;
  return ActionResult::failure(MSG_RESTORE_CONFIGURE_FIRST);
}

void open_folder(ServerOps& ops) {
  try {
    platform::os::create_private_directories(ops.data_dir);
  } catch (const std::exception&) {
  }
  // The mere presence of the variable counts, even with an empty value. The folder has been
  // created by then in either case.
  if (platform::os::env("KOVRA_CONSOLE_NO_SHELL")) return;
  (void)platform::os::open_with_desktop(ops.data_dir);
}

}  // namespace kovra::ops
