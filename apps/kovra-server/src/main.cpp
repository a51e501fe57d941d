// Process entry: the command line, the maintenance subcommands, the serve preparation, serving.
#include "app/server.h"
#include "core/memory.h"
#include "core/state.h"
#include "http/runtime.h"
#include "log/log.h"
#include "ops/backup.h"
#include "ops/cluster_mode.h"
#include "ops/config.h"
#include "ops/data_dir.h"
#include "ops/dburl.h"
#include "ops/log.h"
#include "ops/migrate.h"
#include "ops/net.h"
#include "ops/ops.h"
#include "ops/pgtools.h"
#include "ops/restore.h"
#include "ops/server_account.h"
#include "os/files.h"
#include "os/process.h"
#include "os/resources.h"
#include "os/system.h"
#include "text/utf8.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fs = std::filesystem;

namespace kovra {

namespace {

constexpr const char* USAGE =
    "Kullanım: kovra-server [--kovra-server] | migrate | backup [create] [DOSYA] | restore DOSYA [--no-service]";
// What `help` prints after the usage line: every command and switch, one a line, its name and
// its text apart by two blanks or more. The package's manual page is written from this text.
constexpr const char* HELP_DETAILS =
    "\n"
    "Komutlar:\n"
    "  (komut yok)              Sunucuyu ortam değişkenlerindeki ayarlarla çalıştırır.\n"
    "  help                     Bu metni yazar.\n"
    "  migrate                  Şema göçlerini yapılandırılmış veritabanına uygular.\n"
    "  backup [create] [DOSYA]  Veritabanını ve uploads/ klasörünü DOSYA'ya (DOSYA yoksa veri klasörünün "
    "backups/ klasörüne) yedekler.\n"
    "  restore DOSYA            Sunucuyu durdurur, DOSYA'daki yedeği yükler, sunucuyu yeniden başlatır.\n"
    "\n"
    "Seçenekler:\n"
    "  --kovra-server           Yönetilen başlatma: ayarlar veri klasörünün server.json dosyasından, günlük "
    "server.log dosyasına.\n"
    "  --headless               --kovra-server ile aynı.\n"
    "  --no-service             restore ile: çalışan sunucuya dokunmaz, onu durdurmaz ve başlatmaz.\n"
    "  --with-releases          backup ile: sürüm dosyalarını (releases/) da yedeğe ekler.\n"
    "  --version                Programın adını ve sürümünü yazar.\n"
    "  --help, -h               Bu metni yazar.\n"
    "\n"
    "Ortam:\n"
    "  KOVRA_SERVER_DATA_DIR    Veri klasörü (server.json, kovra-server.ini, server.log); yoksa $ProgramData/Kovra, "
    "o da yoksa /var/lib/Kovra.\n";
// The version of this build: every server of an installation reports it, however it was started,
// unless KOVRA_SERVER_VERSION names another.
constexpr std::string_view BUILT_IN_VERSION = ops::OPS_VERSION;

}  // namespace

// "Error: <message>" and, when there are causes, "Caused by:" with one line per cause.
void report_fatal(const std::exception& error) {
  std::vector<std::string> causes;
  auto collect = [&](auto&& self, const std::exception& e) -> void {
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
      causes.emplace_back(inner.what());
      self(self, inner);
    } catch (...) {
    }
  };
  collect(collect, error);
  std::string out = std::string("Error: ") + error.what() + "\n";
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
      out += "    " + causes[0] + "\n";
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        std::string index = std::to_string(i);
        if (index.size() < 5) index.insert(0, 5 - index.size(), ' ');
        out += index + ": " + causes[i] + "\n";
      }
    }
  }
  std::fputs(out.c_str(), stderr);
}

namespace {

std::optional<std::string> load_database_url(const fs::path& data_dir) {
  if (auto v = platform::os::env_nonempty_text("DATABASE_URL")) return v;
  try {
    ops::ServerConfig config = ops::read_server_config(data_dir / "server.json");
    if (config.databaseUrl && !config.databaseUrl->empty()) return config.databaseUrl;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A data folder whose restore runs or did not finish is neither served nor migrated: the
// database may not belong to the folders. Says so on standard error (and in the operations log
// when given one); true when refused.
bool refuse_unfinished_restore(const fs::path& data_dir, ops::OpsLog* log = nullptr) {
  const auto message = ops::unfinished_restore(data_dir);
  if (!message) return false;
  std::fprintf(stderr, "%s\n", message->c_str());
  if (log) ops::append_log(*log, *message);
  return true;
}

int run_migrate() {
  const fs::path data_dir = ops::resolve_data_dir();
  if (refuse_unfinished_restore(data_dir)) return 1;
  auto url = load_database_url(data_dir);
  if (!url) {
    std::fputs("DATABASE_URL ortam değişkeni gerekli\n", stderr);
    return 1;
  }
  try {
    ops::MigrationReport report = ops::migrate_for_start(*url, ops::cluster_mode(data_dir));
    for (const auto& name : report.adopted) std::printf("devralındı: %s\n", name.c_str());
    for (const auto& name : report.applied) std::printf("uygulandı: %s\n", name.c_str());
    if (report.applied.empty())
      std::puts("Uygulanacak göç yok; şema güncel.");
    else
      std::printf("%zu göç uygulandı.\n", report.applied.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", ops::format_error_chain(e).c_str());
    return 1;
  }
}

// With `with_releases` the archive holds the release files as well, as the console's backup does
// with its box ticked.
int run_backup_command(const std::optional<std::string>& target, bool with_releases) {
  const fs::path data_dir = ops::resolve_data_dir();
  auto url = load_database_url(data_dir);
  if (!url) {
    std::fputs("PostgreSQL yapılandırması bulunamadı.\n", stderr);
    return 1;
  }
  fs::path path = target ? fs::path(*target) : data_dir / "backups" / ops::default_backup_file_name();
  std::string version = platform::os::env_text("KOVRA_SERVER_VERSION").value_or(std::string(BUILT_IN_VERSION));
  try {
    fs::path written = ops::create_backup(*url, data_dir, path, version, with_releases);
    std::printf("%s\n", written.string().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", ops::format_error_chain(e).c_str());
    return 1;
  }
}

// Where a restore records the id of the server it started as a process, for a stop by hand
// (`kill "$(cat FILE)"`): KOVRA_SERVER_PID_FILE, else, for a server that root started as the
// data folder's owner (a start by hand as the unit's would), /run/kovra-server.pid, where such a
// start keeps it.
std::optional<fs::path> restart_pid_file(bool as_owner) {
  if (auto v = platform::os::env_nonempty_text("KOVRA_SERVER_PID_FILE")) return fs::path(*v);
  if (as_owner) return fs::path("/run/kovra-server.pid");
  return std::nullopt;
}

// The id of the process a restore started, read from the facade.
std::optional<int> started_pid(ops::ServerOps& facade) {
  std::lock_guard lock(facade.child_mutex);
  if (facade.child && facade.child->process) return facade.child->process->pid();
  return std::nullopt;
}

// What the restore's start of the server did: through the service, as a process (its user and
// process id, and where that id was recorded), or nothing, with the command that starts it by
// hand.
std::string restart_report(const ops::ActionResult& started, ops::ServerOps& facade) {
  if (started.via_service) return "Sunucu hizmet (KovraServer.service) üzerinden yeniden başlatıldı.";
  if (started.already_running) {
    return "Sunucu yeniden başlatılmadı: port " + std::to_string(ops::read_configured_port(facade)) +
           " üzerinde zaten bir sunucu yanıt veriyor.";
  }
  if (!started.ok) {
    return "Sunucu yeniden başlatılamadı: " + started.message.value_or("") +
           "\nBaşlatmak için: " + ops::manual_start_command(facade.server_exe, facade.data_dir) + " &";
  }
  const std::optional<int> pid = started_pid(facade);
  const auto owner = ops::foreign_data_dir_owner(facade.data_dir);
  const auto self = platform::os::user_account(::geteuid());
  const std::string user = owner && owner->account ? owner->account->name
                           : self                  ? self->name
                                                   : std::to_string(::geteuid());
  std::string text = "Sunucu süreç olarak yeniden başlatıldı: kullanıcı " + user;
  if (owner) text += " (veri klasörünün sahibi)";
  if (pid) text += ", süreç " + std::to_string(*pid);
  text += ".";
  if (const auto file = restart_pid_file(owner.has_value()); pid && file) {
    try {
      platform::os::replace_private_file(*file, std::to_string(*pid) + "\n");
      text += "\nSüreç numarası " + file->string() + " dosyasına yazıldı.";
    } catch (const std::exception& e) {
      text += "\nSüreç numarası " + file->string() + " dosyasına yazılamadı: " + e.what();
    }
  }
  return text;
}

int run_restore(const std::string& file, bool no_service) {
  const fs::path data_dir = ops::resolve_data_dir();
  auto url = load_database_url(data_dir);
  if (!url) {
    std::fputs("Önce hedef PostgreSQL bağlantısını yapılandır.\n", stderr);
    return 1;
  }
  ops::RestoreHook stop_hook;
  ops::RestoreHook start_hook;
  std::shared_ptr<ops::ServerOps> facade;
  std::optional<ops::ActionResult> started;
  if (!no_service) {
    facade = ops::create_server_ops(ops::resolve_ops_paths());
    stop_hook = [facade] { return ops::stop_api(*facade, false, ops::StopCause::restore); };
    start_hook = [facade, &started] {
      started = ops::start_api(*facade);
      return *started;
    };
  }
  int code = 0;
  try {
    ops::restore_backup(*url, data_dir, fs::path(file), stop_hook, start_hook);
    std::puts("Yedek başarıyla yüklendi.");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", ops::format_error_chain(e).c_str());
    code = 1;
  }
  if (started) std::printf("%s\n", restart_report(*started, *facade).c_str());
  return code;
}

// PORT as a decimal 16-bit number (optional '+', digits only, at most 65535); nothing when PORT
// is unset, empty or not such a number.
std::optional<std::uint16_t> port_in_env() {
  auto v = platform::os::env_text("PORT");
  if (!v || v->empty()) return std::nullopt;
  std::string_view s = *v;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The address the server binds: HOST, or every interface.
std::string host_from_env() { return platform::os::env_text("HOST").value_or("0.0.0.0"); }

struct Serve {
  AppConfig settings;
};
struct Exit {
  int code;
};
using Outcome = std::variant<Serve, Exit>;

// "<the current folder>/.kovra-data/<name>" (".kovra-data/<name>" when the current folder is not
// known): the folders of a server that was told no other.
std::string local_data_folder(const char* name) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ((ec ? fs::path() : cwd) / ".kovra-data" / name).string();
}

// The release store's folder: the one given when it is UTF-8, else the local one.
std::string release_folder(const std::optional<std::string>& given) {
  if (given && !given->empty() && platform::text::valid_utf8(*given)) return *given;
  return local_data_folder("releases");
}

// A server started by hand: everything from the environment, each with its default.
AppConfig settings_from_environment() {
  AppConfig settings;
  settings.jwt_access_secret = platform::os::env_text("JWT_ACCESS_SECRET").value_or("");
  settings.jwt_refresh_secret = platform::os::env_text("JWT_REFRESH_SECRET").value_or("");
  settings.version = platform::os::env_text("KOVRA_SERVER_VERSION").value_or(std::string(BUILT_IN_VERSION));
  settings.database_url = platform::os::env_text("DATABASE_URL");
  settings.host = host_from_env();
  settings.port = platform::os::env_text("PORT").value_or("4000");
  settings.cluster = platform::os::env_text("KOVRA_CLUSTER").value_or("") == "1";
  settings.upload_dir = platform::os::env_nonempty_text("KOVRA_UPLOAD_DIR").value_or(local_data_folder("uploads"));
  settings.release_dir = release_folder(platform::os::env_nonempty_text("KOVRA_RELEASE_DIR"));
  if (auto dir = platform::os::env_nonempty_text("KOVRA_UPDATE_DIR")) {
    settings.update_dirs = {*dir};
  } else {
    const fs::path shared = platform::os::known_folder(platform::os::KnownFolder::program_data) / "Kovra" / "updates";
    settings.update_dirs = {shared.string(), local_data_folder("updates")};
  }
  return settings;
}

// The managed start: configuration from server.json (or the environment), a probe for a server
// already running, the migrations, the settings for server_main (also set in the environment,
// for what the server starts) and the logger.
Outcome managed_start() {
  const fs::path data_dir = ops::resolve_data_dir();
  ops::OpsPaths paths = ops::resolve_ops_paths();
  paths.service = ops::disabled_service_control();
  auto facade = ops::create_server_ops(paths);

  std::optional<ops::ServerConfig> file_config;
  try {
    ops::ServerConfig c = ops::load_server_config(*facade);
    if (c.databaseUrl && !c.databaseUrl->empty()) file_config = std::move(c);
  } catch (const std::exception&) {
  }
  const bool from_file = file_config.has_value();
  if (refuse_unfinished_restore(data_dir, from_file ? &facade->log() : nullptr)) return Exit{1};

  std::string database_url, access_secret, refresh_secret;
  std::uint16_t port = 4000;
  if (from_file) {
    database_url = *file_config->databaseUrl;
    access_secret = file_config->accessSecret.value_or("");
    refresh_secret = file_config->refreshSecret.value_or("");
    // PORT in the environment goes before the file's port, so that several servers share one
    // data folder (and its server.json) on one machine.
    port = port_in_env().value_or(ops::port_from_value(file_config->port));
  } else {
    auto url = platform::os::env_nonempty_text("DATABASE_URL");
    if (!url) {
      ops::append_log(facade->log(), "Önce PostgreSQL bağlantısını yapılandırın.");
      return Exit{1};
    }
    database_url = *url;
    access_secret = platform::os::env_text("JWT_ACCESS_SECRET").value_or("");
    refresh_secret = platform::os::env_text("JWT_REFRESH_SECRET").value_or("");
    port = port_in_env().value_or(4000);
  }

  if (ops::probe_health(port, std::chrono::milliseconds(900))) {
    // Nothing to do, but said: a start by hand that did nothing must not pass for one that did.
    const std::string text =
        "Sunucu başlatılmadı: port " + std::to_string(port) + " üzerinde zaten bir sunucu yanıt veriyor.";
    std::fprintf(stderr, "%s\n", text.c_str());
    ops::append_log(facade->log(), text);
    return Exit{0};
  }

  const bool cluster =
      from_file ? file_config->cluster.value_or(false) : platform::os::env_text("KOVRA_CLUSTER").value_or("") == "1";
  ops::MigrationReport migrations;
  try {
    migrations = ops::migrate_for_start(database_url, cluster);
  } catch (const std::exception& e) {
    std::string text = ops::format_error_chain(e);
    if (from_file) {
      ops::append_log(facade->log(), text);
    } else {
      std::printf("%s\n", text.c_str());
    }
    return Exit{1};
  }

  std::string version(BUILT_IN_VERSION);
  if (!from_file) version = platform::os::env_text("KOVRA_SERVER_VERSION").value_or(std::string(BUILT_IN_VERSION));

  const std::string host = host_from_env();
  const std::string start_line = "Kovra API başlatılıyor: " + host + ":" + std::to_string(port);
  const std::string version_line = ops::start_version_line(version, migrations);
  if (from_file) {
    ops::append_log(facade->log(), start_line);
    ops::append_log(facade->log(), version_line);
  } else {
    std::printf("%s\n%s\n", start_line.c_str(), version_line.c_str());
    std::fflush(stdout);
  }

  fs::path upload_dir = data_dir / "uploads";
  if (auto v = platform::os::env_nonempty_text("KOVRA_UPLOAD_DIR")) upload_dir = *v;
  fs::path release_dir = data_dir / "releases";
  if (auto v = platform::os::env_nonempty_text("KOVRA_RELEASE_DIR")) release_dir = *v;
  fs::path update_dir = data_dir / "updates";
  if (!from_file) {
    if (auto v = platform::os::env_nonempty_text("KOVRA_UPDATE_DIR")) update_dir = *v;
  }

  std::string env_url = database_url;
  try {
    env_url = ops::strip_schema_param(database_url);
  } catch (const std::exception&) {
  }

  ::setenv("DATABASE_URL", env_url.c_str(), 1);
  ::setenv("JWT_ACCESS_SECRET", access_secret.c_str(), 1);
  ::setenv("JWT_REFRESH_SECRET", refresh_secret.c_str(), 1);
  ::setenv("PORT", std::to_string(port).c_str(), 1);
  ::setenv("KOVRA_SERVER_VERSION", version.c_str(), 1);
  ::setenv("KOVRA_UPDATE_DIR", update_dir.string().c_str(), 1);
  ::setenv("KOVRA_UPLOAD_DIR", upload_dir.string().c_str(), 1);
  ::setenv("KOVRA_RELEASE_DIR", release_dir.string().c_str(), 1);
  if (from_file) {
    // server.json decides the mode of a server it configures.
    if (cluster)
      ::setenv("KOVRA_CLUSTER", "1", 1);
    else
      ::unsetenv("KOVRA_CLUSTER");
  }

  AppConfig settings;
  settings.jwt_access_secret = access_secret;
  settings.jwt_refresh_secret = refresh_secret;
  settings.version = version;
  settings.database_url = env_url;
  settings.host = host;
  settings.port = std::to_string(port);
  settings.cluster = cluster;
  settings.upload_dir = upload_dir.string();
  settings.release_dir = release_folder(release_dir.string());
  settings.update_dirs = {update_dir.string()};

  if (from_file) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) throw std::runtime_error(ec.message());
    std::string error;
    if (!platform::log::to_file((data_dir / "server.log").string(), &error)) throw std::runtime_error(error);
  } else {
    platform::log::to_stdout();
  }
  return Serve{std::move(settings)};
}

bool is_switch(const std::string& a) { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }

// Every switch the program takes, wherever it stands; each has its effect only where it applies.
bool known_switch(const std::string& a) {
  return a == "--kovra-server" || a == "--headless" || a == "--no-service" || a == "--with-releases" || a == "--help" ||
         a == "--version";
}

// Reads the command line once: a subcommand's exit code, or serve.
Outcome cli_prelude(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> pos;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", USAGE, HELP_DETAILS);
      return Exit{0};
    }
  }
  for (const auto& a : args) {
    if (a == "--version") {
      std::printf("kovra-server %s\n", std::string(BUILT_IN_VERSION).c_str());
      return Exit{0};
    }
  }
  // A switch this program does not know is refused before anything runs: a mistyped one must
  // not start a server, nor a backup without what was asked for.
  for (const auto& a : args) {
    if (is_switch(a) && !known_switch(a)) {
      std::fprintf(stderr, "Bilinmeyen seçenek: %s\n%s\n", a.c_str(), USAGE);
      return Exit{2};
    }
  }
  bool managed = false;
  bool no_service = false;
  bool with_releases = false;
  for (const auto& a : args) {
    if (is_switch(a)) {
      if (a == "--kovra-server" || a == "--headless") managed = true;
      if (a == "--no-service") no_service = true;
      if (a == "--with-releases") with_releases = true;
    } else {
      pos.push_back(a);
    }
  }
  auto unknown = [] {
    std::fprintf(stderr, "Bilinmeyen komut.\n%s\n", USAGE);
    return Outcome{Exit{2}};
  };
  if (pos.empty()) {
    if (managed) return managed_start();
    if (refuse_unfinished_restore(ops::resolve_data_dir())) return Exit{1};
    platform::log::to_stdout();
    return Serve{settings_from_environment()};
  }
  const std::string& first = pos[0];
  if (first == "help") {
    if (pos.size() != 1) return unknown();
    std::printf("%s\n%s", USAGE, HELP_DETAILS);
    return Exit{0};
  }
  if (first == "migrate") {
    if (pos.size() != 1) return unknown();
    return Exit{run_migrate()};
  }
  if (first == "restore") {
    if (pos.size() != 2) return unknown();
    return Exit{run_restore(pos[1], no_service)};
  }
  if (first == "backup") {
    if (pos.size() == 1) return Exit{run_backup_command(std::nullopt, with_releases)};
    if (pos.size() == 2) {
      if (pos[1] == "create") return Exit{run_backup_command(std::nullopt, with_releases)};
      if (pos[1] == "restore") return unknown();
      return Exit{run_backup_command(pos[1], with_releases)};
    }
    if (pos.size() == 3) {
      if (pos[1] == "create" && pos[2] != "restore") return Exit{run_backup_command(pos[2], with_releases)};
      if (pos[1] == "restore") return Exit{run_restore(pos[2], no_service)};
    }
    return unknown();
  }
  return unknown();
}

}  // namespace

int process_main(int argc, char** argv) {
  // What killed backups and restores left in the temporary folder (their dumps among it) goes
  // first, whatever this run does.
  ops::remove_stale_temp_dirs();
  Outcome outcome = cli_prelude(argc, argv);
  if (auto* exit = std::get_if<Exit>(&outcome)) return exit->code;
  platform::os::keep_freed_memory_for_reuse();
  bound_allocator_arenas();
  // Every connection takes a descriptor: serve with as many as the system allows.
  platform::os::raise_descriptor_limit();
  platform::http::RuntimeOptions runtime_options;
  runtime_options.on_thread_idle = release_idle_thread_memory;
  platform::http::Runtime runtime(runtime_options);
  set_runtime(&runtime);
  runtime.start();
  server_main(runtime, std::move(std::get<Serve>(outcome).settings));
  return 0;
}

}  // namespace kovra

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return kovra::process_main(argc, argv);
  } catch (const std::exception& e) {
    kovra::report_fatal(e);
    return 1;
  }
}
