// systemd units, driven through systemctl.
#pragma once

#include <string>

namespace platform::os {

// True when the machine was booted with systemd as its service manager.
bool systemd_running();

// True when systemd knows a unit of that name (e.g. "KovraServer.service"). Always false where
// systemd is not running.
bool systemd_unit_exists(const std::string& unit);

}  // namespace platform::os
