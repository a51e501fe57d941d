// Running the server as a system service. On Linux the service is the systemd unit
// KovraServer.service; the wrapper KovraServerService (start | stop), its unit template
// KovraServer.service and the two scripts lie beside the program and do the work, run elevated.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::ops {

inline constexpr std::string_view SERVICE_NAME = "KovraServer";
inline constexpr const char* SERVICE_WRAPPER_FILE = "KovraServerService";
inline constexpr const char* SERVICE_CONFIG_FILE = "KovraServer.service";
inline constexpr const char* SERVICE_INSTALL_SCRIPT = "kovra-server-install.sh";
inline constexpr const char* SERVICE_REMOVE_SCRIPT = "kovra-server-remove.sh";

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The service exists.
  virtual bool is_installed() = 0;
  // The wrapper ran `command` ("start" or "stop") elevated and exited with code 0.
  virtual bool run_service_command(const std::string& command) = 0;
  // The named script beside the program was run elevated (its own exit code is not looked at).
  virtual bool run_elevated_script(const std::string& file_name) = 0;
  // The wrapper's configuration (the unit template) is present.
  virtual bool has_service_config() = 0;
  // Where that configuration is looked for, for the log line when it is missing.
  virtual std::filesystem::path config_path();
  // Why the install could not work here, told before anything is stopped or changed; none when
  // it can be tried.
  virtual std::optional<std::string> install_blocker() { return std::nullopt; }
};

// The install cannot run where no service manager answers.
inline constexpr std::string_view MSG_SERVICE_MANAGER_MISSING =
    "Servis kaydedilemez: bu makinede systemd hizmet yöneticisi çalışmıyor.";
// The elevated script did not run (the prompt was declined, or the script is missing).
inline constexpr std::string_view MSG_ELEVATION_REFUSED = "Yönetici izni verilmedi veya servis betiği bulunamadı.";

// Reports no service and fails every command; the configuration counts as present.
class DisabledServiceControl final : public ServiceControl {
 public:
  bool is_installed() override { return false; }
  bool run_service_command(const std::string&) override { return false; }
  bool run_elevated_script(const std::string&) override { return false; }
  bool has_service_config() override { return true; }
  std::optional<std::string> install_blocker() override { return std::string(MSG_ELEVATION_REFUSED); }
};

// A fresh DisabledServiceControl, for programs that must never touch the service.
std::unique_ptr<ServiceControl> disabled_service_control();

// The systemd stand-in for the service wrapper. Where systemd is not running, the service reads
// as not installed.
class SystemServiceControl final : public ServiceControl {
 public:
  // `program_folder`: where the wrapper, unit template and scripts lie (empty when unknown).
  // `data_dir` and `server_exe` are handed to the install script, so that the service runs the
  // same server program on the same data directory (an elevated run does not keep the caller's
  // environment).
  SystemServiceControl(std::filesystem::path program_folder, std::filesystem::path data_dir,
                       std::filesystem::path server_exe = {})
      : program_folder_(std::move(program_folder)),
        data_dir_(std::move(data_dir)),
        server_exe_(std::move(server_exe)) {}

  bool is_installed() override;
  bool run_service_command(const std::string& command) override;
  bool run_elevated_script(const std::string& file_name) override;
  bool has_service_config() override;
  std::filesystem::path config_path() override;
  // The install script is missing, or systemd's manager does not answer (systemctl, or the
  // program KOVRA_SYSTEMCTL names, cannot show its environment).
  std::optional<std::string> install_blocker() override;

  const std::filesystem::path& program_folder() const { return program_folder_; }

 private:
  std::filesystem::path program_folder_;
  std::filesystem::path data_dir_;
  std::filesystem::path server_exe_;
};

// DisabledServiceControl when KOVRA_SERVER_NO_SERVICE is set to valid text other than "" and
// "0"; otherwise SystemServiceControl for the running program's folder.
std::unique_ptr<ServiceControl> select_service_control(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& server_exe);
// The same for the paths of resolve_ops_paths.
std::unique_ptr<ServiceControl> select_service_control();

// The unit template beside the running program; empty when the program's path is unknown.
std::filesystem::path service_config_path();

// The folder of the running program's file; empty when unknown.
std::filesystem::path program_folder();

}  // namespace kovra::ops
