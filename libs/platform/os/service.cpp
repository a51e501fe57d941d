// Whether systemd runs and knows a unit, asked through systemctl.
#include "os/service.h"

#include "os/process.h"

#include <filesystem>
#include <system_error>

namespace platform::os {

bool systemd_running() {
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

bool systemd_unit_exists(const std::string& unit) {
  if (!systemd_running()) return false;
  try {
    return run_command("systemctl", {"cat", "--no-pager", "--", unit}).exit_code == 0;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace platform::os
