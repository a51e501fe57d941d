// Control of the systemd service KovraServer.service: whether it is installed, what keeps it from
// being installed, the scripts and the wrapper beside the program run elevated, and the control
// that has no service.
#include "ops/service.h"

#include "ops/ops.h"
#include "os/process.h"
#include "os/service.h"
#include "os/system.h"

namespace kovra::ops {

namespace fs = std::filesystem;

namespace {

// An empty path or one that cannot be examined counts as not there; the error code keeps the check
// from throwing.
bool file_present(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

}  // namespace

// Empty means unknown. Callers test for that before joining a file name, since an empty folder
// joined with a name would be a path relative to the current directory.
fs::path program_folder() {
  const auto exe = platform::os::current_executable();
  if (!exe) return {};
  return exe->parent_path();
}

fs::path service_config_path() {
  const fs::path folder = program_folder();
  if (folder.empty()) return {};
  return folder / SERVICE_CONFIG_FILE;
}

fs::path ServiceControl::config_path() { return service_config_path(); }

std::unique_ptr<ServiceControl> disabled_service_control() { return std::make_unique<DisabledServiceControl>(); }

fs::path SystemServiceControl::config_path() {
  return program_folder_.empty() ? fs::path() : program_folder_ / SERVICE_CONFIG_FILE;
}

bool SystemServiceControl::is_installed() {
  return platform::os::systemd_unit_exists(std::string(SERVICE_NAME) + ".service");
}

bool SystemServiceControl::has_service_config() {
  return !program_folder_.empty() && file_present(program_folder_ / SERVICE_CONFIG_FILE);
}

// Checks the script first, then asks the service manager, so a missing script is reported even
// where systemd runs.
std::optional<std::string> SystemServiceControl::install_blocker() {
  if (program_folder_.empty() || !file_present(program_folder_ / SERVICE_INSTALL_SCRIPT)) {
    return std::string(MSG_ELEVATION_REFUSED);
  }
  std::string systemctl = "systemctl";
  if (auto v = platform::os::env_text("KOVRA_SYSTEMCTL"); v && !v->empty()) systemctl = *v;
  try {
    // show-environment only queries the manager. A nonzero exit code and a command that cannot be
    // started both fall through to the same message.
    if (platform::os::run_command(systemctl, {"show-environment"}).exit_code == 0) return std::nullopt;
  } catch (const std::system_error&) {
    // no systemctl at all
  }
  return std::string(MSG_SERVICE_MANAGER_MISSING);
}

bool SystemServiceControl::run_elevated_script(const std::string& file_name) {
  if (program_folder_.empty()) return false;
  const fs::path script = program_folder_ / file_name;
  if (!file_present(script)) return false;
  std::vector<std::string> args;
  // Just the install script takes arguments; another script runs with none.
  if (file_name == SERVICE_INSTALL_SCRIPT) {
    if (!data_dir_.empty()) {
      std::error_code ec;
      const fs::path absolute = fs::absolute(data_dir_, ec);
      args.insert(args.end(), {"--data-dir", (ec ? data_dir_ : absolute).string()});
    }
    // A relative or empty server path is left out of the arguments.
    if (server_exe_.is_absolute()) args.insert(args.end(), {"--server", server_exe_.string()});
  }
  const auto result = platform::os::run_elevated(script, args);
  // Success means that the script ran to its end, whatever its exit code; run_service_command
  // below also wants code 0.
  return result.outcome == platform::os::ElevatedOutcome::completed;
}

bool SystemServiceControl::run_service_command(const std::string& command) {
  // This test also covers an unknown program folder, so the join below always has a folder to
  // start from.
  if (!has_service_config()) return false;
  const fs::path wrapper = program_folder_ / SERVICE_WRAPPER_FILE;
  if (!file_present(wrapper)) return false;
  const auto result = platform::os::run_elevated(wrapper, {command});
  return result.outcome == platform::os::ElevatedOutcome::completed && result.exit_code == 0;
}

std::unique_ptr<ServiceControl> select_service_control(const fs::path& data_dir, const fs::path& server_exe) {
  // An unset variable, "" and "0" leave the system service in use; other text, "false" included,
  // turns it off.
  if (const auto v = platform::os::env_text("KOVRA_SERVER_NO_SERVICE"); v && !v->empty() && *v != "0") {
    return std::make_unique<DisabledServiceControl>();
  }
  return std::make_unique<SystemServiceControl>(program_folder(), data_dir, server_exe);
}

}  // namespace kovra::ops

namespace kovra::ops {

std::unique_ptr<ServiceControl> select_service_control() {
  // Both paths come from one resolution, so the install script gets a data folder and a server
  // program that belong together.
  const OpsPaths paths = resolve_ops_paths();
  return select_service_control(paths.data_dir, paths.server_exe);
}

}  // namespace kovra::ops
