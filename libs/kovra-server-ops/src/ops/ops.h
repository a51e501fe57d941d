// The operations facade: one shared ServerOps through which the console (and the server's
// command line) finds its paths and starts, stops, installs, configures, backs up and restores
// the server. Every action blocks its calling thread and returns an ActionResult.
#pragma once

#include "ops/config.h"
#include "ops/data_dir.h"
#include "ops/dburl.h"
#include "ops/log.h"
#include "ops/service.h"
#include "ops/update.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::os {
class Process;
}

namespace kovra::ops {

inline constexpr std::string_view OPS_VERSION = "1.0.9";
// The server program beside the running one.
inline constexpr const char* SERVER_PROGRAM_NAME = "kovra-server";

// Operator texts of the actions.
inline constexpr std::string_view MSG_CONFIGURE_FIRST = "Önce PostgreSQL bağlantısını yapılandırın.";
inline constexpr std::string_view MSG_SERVICE_NO_ANSWER = "Windows hizmeti başladı ancak API yanıt vermedi.";
inline constexpr std::string_view MSG_SERVICE_START_FAILED = "Windows hizmeti başlatılamadı.";
inline constexpr std::string_view MSG_SERVICE_STOP_FAILED = "Windows hizmeti durdurulamadı.";
inline constexpr std::string_view MSG_API_STILL_RUNNING = "API süreci durmadı.";
inline constexpr std::string_view MSG_SERVICE_CONFIG_MISSING = "Windows hizmeti yapılandırması oluşturulamadı.";
inline constexpr std::string_view MSG_SERVICE_NOT_REGISTERED = "Servis kaydı tamamlanamadı.";
inline constexpr std::string_view MSG_BACKUP_CONFIGURE_FIRST = "Önce PostgreSQL bağlantısını yapılandır.";
inline constexpr std::string_view MSG_RESTORE_CONFIGURE_FIRST = "Önce hedef PostgreSQL bağlantısını yapılandır.";

// The result of every action. Success: ok and nothing else. Failure: a message (remove_service
// can fail without one).
struct ActionResult {
  std::optional<std::string> message;
  std::optional<std::filesystem::path> path;  // the archive run_backup wrote
  bool ok = false;
  bool already_running = false;  // start_api found a server answering and did nothing
  bool via_service = false;      // start_api brought the server up through the service
  bool cancelled = false;        // never set here: the console marks a dismissed dialog or prompt

  static ActionResult success() {
    ActionResult r;
    r.ok = true;
    return r;
  }
  static ActionResult failure(std::string_view message) {
    ActionResult r;
    r.message = std::string(message);
    return r;
  }
};

struct OpsPaths {
  std::filesystem::path data_dir;
  std::filesystem::path server_exe;
  std::string version;
  std::shared_ptr<ServiceControl> service;  // the one control the ServerOps will own
  bool headless = false;
  // The running program's own file: when it was written less than 180 s ago (an update was just
  // installed), starting through the service first waits for the service to come up by itself.
  // Empty: no such wait.
  std::filesystem::path program_file;
};

// A server process started by a ServerOps, shared with the thread that watches it.
struct ApiChild {
  explicit ApiChild(std::unique_ptr<platform::os::Process> p);
  ~ApiChild();
  std::mutex process_mutex;
  std::unique_ptr<platform::os::Process> process;  // guarded by process_mutex
  std::atomic<bool> stop_requested{false};
};

class ServerOps : public std::enable_shared_from_this<ServerOps> {
 public:
  explicit ServerOps(OpsPaths paths);
  ServerOps(const ServerOps&) = delete;
  ServerOps& operator=(const ServerOps&) = delete;

  const std::filesystem::path data_dir;
  const std::filesystem::path server_exe;
  const std::string version;
  const std::shared_ptr<ServiceControl> service;
  const bool headless;
  const std::filesystem::path program_file;

  // Incremented (by 1) after every change the console should show.
  std::atomic<std::uint64_t> revision{0};
  // True while stop_api runs.
  std::atomic<bool> stopping{false};

  void bump() { revision.fetch_add(1); }

  // The operations log, server.log in the data directory.
  OpsLog& log() { return log_; }
  const OpsLog& log() const { return log_; }

  std::filesystem::path server_config_path() const { return data_dir / SERVER_CONFIG_FILE; }

  // Each guarded by its own lock, held only to copy or replace.
  std::mutex update_source_mutex;
  std::shared_ptr<UpdateSource> update_source;
  std::mutex child_mutex;
  std::shared_ptr<ApiChild> child;
  std::mutex public_ip_mutex;
  std::string public_ip;

 private:
  OpsLog log_;
};

// resolve_data_dir (the data directory rule) is declared in ops/data_dir.h.
// The data directory, the server program (KOVRA_SERVER_EXE, else kovra-server beside the running
// program), version "1.0.9", the service control of select_service_control, headless off.
OpsPaths resolve_ops_paths();
std::shared_ptr<ServerOps> create_server_ops(OpsPaths paths);

// server.json of the data directory; throws like read_server_config.
ServerConfig load_server_config(const ServerOps& ops);
// The stored API port, 4000 when server.json cannot be read. Reads the file on every call.
std::uint16_t read_configured_port(const ServerOps& ops);
// This object holds a started server process.
bool api_process_running(ServerOps& ops);
std::shared_ptr<UpdateSource> current_update_source(ServerOps& ops);
void set_update_source(ServerOps& ops, std::shared_ptr<UpdateSource> source);

// ---------------------------------------------------------------------------------------------
// Actions. Each blocks its calling thread (never call them on a thread of ops_runtime()).

ActionResult start_api(ServerOps& ops);
// Who asks for a stop: its log line names it ("Kovra API yönetim konsolundan durduruldu" or "Kovra
// API geri yükleme için durduruldu"), written only when a server was stopped.
enum class StopCause { console, restore };
ActionResult stop_api(ServerOps& ops, bool skip_service, StopCause cause = StopCause::console);
ActionResult restart_api(ServerOps& ops);
// The body of the thread that follows a started server process.
void watch_api_child(std::shared_ptr<ServerOps> ops, std::shared_ptr<ApiChild> child);

bool check_service_config(ServerOps& ops);
ActionResult install_service(ServerOps& ops);
ActionResult remove_service(ServerOps& ops);

struct ServerStatus {
  std::string version;
  std::string public_ip;
  std::string public_url;  // "http://<address or public-ip-bekleniyor>:<port>", IPv6 in brackets
  std::string local_url;   // "http://127.0.0.1:<port>"
  std::string data_dir;
  std::string updates_dir;
  std::string log_tail;  // the last 120 lines of server.log
  std::string last_error;
  UpdateStatus update;
  std::uint16_t port = DEFAULT_API_PORT;
  bool configured = false;
  bool api_healthy = false;
  bool process_running = false;
  bool service_installed = false;

  bool operator==(const ServerStatus&) const = default;
};

inline constexpr std::size_t STATUS_LOG_LINES = 120;

ServerStatus collect_server_status(ServerOps& ops);
void refresh_public_ip(ServerOps& ops);
std::string current_public_ip(ServerOps& ops);

// With keep_saved_password an empty password is the one server.json holds. A form that names the
// stored connection and port keeps the stored URL as it was written, and one that changes nothing
// leaves server.json untouched; either way the database is prepared and the server restarted.
ActionResult configure_server(ServerOps& ops, const ConfigureRequest& request);
// The connection server.json names, when it names one libpq can read.
std::optional<SavedConnection> saved_connection(const ServerOps& ops);

ActionResult run_backup(ServerOps& ops, const std::filesystem::path& target, bool include_releases);
ActionResult run_restore(ServerOps& ops, const std::filesystem::path& archive);
// None when a database is configured; otherwise the failure to show.
std::optional<ActionResult> require_restore_target(ServerOps& ops);
// Creates the data directory and shows it in the desktop's file manager (not with
// KOVRA_CONSOLE_NO_SHELL set).
void open_folder(ServerOps& ops);

}  // namespace kovra::ops
