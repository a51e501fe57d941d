// The hand-off of a verified installer to the system.
#include "os/process.h"
#include "os/system.h"
#include "updater/updater.h"

#include <sys/stat.h>

#include <cerrno>

namespace kovra::updater {

namespace fs = std::filesystem;

std::vector<std::string> installer_args(bool silent, bool run_after_install) {
  std::vector<std::string> args{"--updated"};
  if (silent) args.emplace_back("/S");
  if (run_after_install) args.emplace_back("--force-run");
  return args;
}

std::variant<bool, UpdaterError> quit_and_install(UpdaterCore& core, bool silent, bool run_after_install,
                                                  const RunInstallerHook& run_installer) {
  if (core.install_started.exchange(true)) return false;
  std::optional<DownloadedUpdate> downloaded;
  {
    std::lock_guard lock(core.state_mutex);
    downloaded = core.state.downloaded;
  }
  auto fail = [&](std::string message) -> std::variant<bool, UpdaterError> {
    core.install_started.store(false);
    const UpdaterError e = make_error(ErrorKind::Install, std::move(message));
    core.report(ErrorEvent{e});
    return e;
  };
  if (!downloaded) return fail("No update filepath provided, can't quit and install");
  const std::error_code ec = run_installer ? run_installer(downloaded->file, installer_args(silent, run_after_install),
                                                           downloaded->is_admin_rights_required)
                                           : std::make_error_code(std::errc::function_not_supported);
  if (ec) return fail("Cannot run installer: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return true;
}

LaunchPlan installer_launch_plan(const fs::path& installer, const std::vector<std::string>& args, bool admin,
                                 bool superuser) {
  if (!admin) return {installer, args, false};
  platform::os::ElevatedCommand command = platform::os::elevated_command(installer, args, superuser);
  return {std::move(command.program), std::move(command.args), !superuser};
}

std::error_code run_installer_default(const fs::path& installer, const std::vector<std::string>& args, bool admin) {
  // Runnable by its owner only, inside the private cache folder.
  if (::chmod(installer.c_str(), 0700) != 0) return {errno, std::generic_category()};
  platform::os::SpawnOptions options;
  options.program = installer;
  options.args = args;
  options.new_session = true;
  std::shared_ptr<platform::os::Process> child;
  try {
    child = admin ? platform::os::spawn_elevated(options) : platform::os::spawn(options);
  } catch (const std::system_error& e) {
    // Not found: the desktop may still know how to open the file. A refusal is reported as it is,
    // never retried elevated.
    if (!admin && e.code() == std::errc::no_such_file_or_directory) {
      if (platform::os::open_with_desktop(installer)) return {};
    }
    return e.code();
  }
  // Reaped on a thread of its own so that it never lingers as a zombie; without that thread it
  // is left to init once the console exits.
  (void)start_named_thread("kovra-installer-reap", [child] { (void)child->wait(); });
  return {};
}

}  // namespace kovra::updater
