// The systemd stand-in of the service wrapper, with the real wrapper and scripts beside a
// program folder and a stand-in systemctl that records its arguments.
#include "ops/service.h"

#include "os/system.h"
#include "test_util.h"

#include <gtest/gtest.h>

#ifndef KOVRA_PACKAGING_DIR
#error "KOVRA_PACKAGING_DIR must name the packaging folder"
#endif

namespace {

namespace fs = std::filesystem;

// Gives each test an empty program folder apart from the server program, and points the systemctl
// path, the unit folder and the call log into one temporary folder through the environment. The
// dir member is declared first because the members after it build their paths from it while they
// are initialised.
class SystemService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::os::is_superuser()) GTEST_SKIP() << "elevated runs would prompt through pkexec";
    fs::create_directories(program);
    // Each call appends its arguments as one line. The exit code comes from FAKE_SYSTEMCTL_RC and
    // is 0 when that is unset, so a test switches on failure through the environment alone.
    ops_test::write_file(dir / "systemctl",
                         "#!/bin/sh\necho \"$*\" >>\"$FAKE_SYSTEMCTL_LOG\"\nexit \"${FAKE_SYSTEMCTL_RC:-0}\"\n");
    fs::permissions(dir / "systemctl", fs::perms(0755));
    ops_test::write_file(program / "kovra-server", "#!/bin/sh\n");
    fs::permissions(program / "kovra-server", fs::perms(0755));
    fs::permissions(program, fs::perms(0755));
  }
  // copy_file without options refuses an existing target, so a test can ship each name only once.
  void ship(const char* name) { fs::copy_file(fs::path(KOVRA_PACKAGING_DIR) / name, program / name); }
  std::string calls() { return ops_test::read_file(dir / "calls"); }

  ops_test::TempDir dir;
  fs::path program = dir / "program";
  ops_test::ScopedEnv systemctl{"KOVRA_SYSTEMCTL", (dir / "systemctl").string()};
  ops_test::ScopedEnv units{"KOVRA_SYSTEMD_UNIT_DIR", (dir / "units").string()};
  ops_test::ScopedEnv log{"FAKE_SYSTEMCTL_LOG", (dir / "calls").string()};
};

TEST_F(SystemService, CommandsNeedTheConfigurationAndTheWrapper) {
  kovra::ops::SystemServiceControl control(program, dir / "data");
  EXPECT_FALSE(control.has_service_config());
  EXPECT_EQ(control.config_path(), program / "KovraServer.service");
  EXPECT_FALSE(control.run_service_command("start"));
  ship("KovraServer.service");
  EXPECT_TRUE(control.has_service_config());
  EXPECT_FALSE(control.run_service_command("start"));  // no wrapper yet
  // Both refusals above were decided before systemctl was reached, so nothing was recorded.
  EXPECT_EQ(calls(), "");
  ship("KovraServerService");
  EXPECT_TRUE(control.run_service_command("start"));
  EXPECT_TRUE(control.run_service_command("stop"));
  // The full log is compared, which also shows that each command made exactly one systemctl call.
  EXPECT_EQ(calls(), "start KovraServer.service\nstop KovraServer.service\n");
  {
    ops_test::ScopedEnv failing("FAKE_SYSTEMCTL_RC", "3");
    EXPECT_FALSE(control.run_service_command("start"));
  }
  // Where systemd does not run, nothing is installed.
  EXPECT_FALSE(control.is_installed());
}

TEST_F(SystemService, TheInstallScriptGetsTheDataFolderAndTheServerProgram) {
  for (const char* f : {"KovraServer.service", "kovra-server-install.sh", "kovra-server-remove.sh"}) ship(f);
  // The space in the data folder's name tests the quoting in the generated unit.
  kovra::ops::SystemServiceControl control(program, dir / "da ta", program / "kovra-server");
  EXPECT_FALSE(control.run_elevated_script("missing.sh"));
  EXPECT_TRUE(control.run_elevated_script(kovra::ops::SERVICE_INSTALL_SCRIPT));
  const std::string unit = ops_test::read_file(dir / "units" / "KovraServer.service");
  // The line break in the searched text pins the end of the line, so an extra argument after
  // --kovra-server would fail the check.
  EXPECT_NE(unit.find("ExecStart=\"" + (program / "kovra-server").string() + "\" --kovra-server\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"KOVRA_SERVER_DATA_DIR=" + (dir / "da ta").string() + "\"\n"), std::string::npos)
      << unit;

  // The script's own failure does not matter: it was run.
  ops_test::ScopedEnv failing("FAKE_SYSTEMCTL_RC", "1");
  EXPECT_TRUE(control.run_elevated_script(kovra::ops::SERVICE_REMOVE_SCRIPT));
  EXPECT_FALSE(fs::exists(dir / "units" / "KovraServer.service"));
}

// Before an install stops anything: the script must be there and systemd's manager must answer.
TEST(SystemServiceInstall, IsRefusedWithoutTheScriptOrAnAnsweringSystemd) {
  ops_test::TempDir dir;
  const fs::path program = dir / "program";
  fs::create_directories(program);
  ops_test::write_file(dir / "systemctl",
                       "#!/bin/sh\necho \"$*\" >>\"$FAKE_SYSTEMCTL_LOG\"\nexit \"$FAKE_SYSTEMCTL_RC\"\n");
  fs::permissions(dir / "systemctl", fs::perms(0755));
  ops_test::ScopedEnv systemctl{"KOVRA_SYSTEMCTL", (dir / "systemctl").string()};
  ops_test::ScopedEnv log{"FAKE_SYSTEMCTL_LOG", (dir / "calls").string()};
  ops_test::ScopedEnv failing{"FAKE_SYSTEMCTL_RC", "1"};
  kovra::ops::SystemServiceControl control(program, dir / "data");
  EXPECT_EQ(control.install_blocker(), "Yönetici izni verilmedi veya servis betiği bulunamadı.");
  fs::copy_file(fs::path(KOVRA_PACKAGING_DIR) / kovra::ops::SERVICE_INSTALL_SCRIPT,
                program / kovra::ops::SERVICE_INSTALL_SCRIPT);
  EXPECT_EQ(control.install_blocker(), "Servis kaydedilemez: bu makinede systemd hizmet yöneticisi çalışmıyor.");
  // One line for two checks: the missing script was reported without asking systemctl, and only
  // the second check asked.
  EXPECT_EQ(ops_test::read_file(dir / "calls"), "show-environment\n");
  ops_test::ScopedEnv answering{"FAKE_SYSTEMCTL_RC", "0"};
  EXPECT_EQ(control.install_blocker(), std::nullopt);
  {
    // A systemctl that does not exist blocks the install just as one that answers with an error
    // does.
    ops_test::ScopedEnv missing{"KOVRA_SYSTEMCTL", (dir / "no-such-systemctl").string()};
    EXPECT_TRUE(control.install_blocker().has_value());
  }
  EXPECT_TRUE(kovra::ops::DisabledServiceControl().install_blocker().has_value());
}

}  // namespace
