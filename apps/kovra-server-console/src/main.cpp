// kovra-server-console: the server pass-through, the one-console-per-user guard and the window.
#include "console.h"
#include "ops/pgtools.h"
#include "os/instance.h"
#include "os/process.h"
#include "os/system.h"
#include "theme/theme.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kovra::console {

namespace {

// The name every build of the console shares. One console per user and graphical session: the
// display joins the name as the session does on Windows, and claim_instance adds the uid.
constexpr std::string_view INSTANCE_NAME = "KovraServerConsole-7c3e9a41";

[[noreturn]] void run_server_passthrough(const std::vector<std::string>& args) {
  const auto self = platform::os::current_executable();
  if (!self || !self->has_parent_path()) std::_Exit(1);
  const std::filesystem::path server = self->parent_path() / "kovra-server";
  std::error_code ec;
  (void)std::filesystem::status(server, ec);
  if (ec || !std::filesystem::exists(server, ec)) std::_Exit(1);
  platform::os::SpawnOptions options;
  options.program = server;
  options.args = args;
  options.inherit_stdio = true;
  options.new_session = false;
  int code = 1;
  try {
    auto child = platform::os::spawn(options);
    code = child->wait();
  } catch (const std::exception&) {
    code = 1;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

// True when this is the first console; a later start signals it and answers false.
bool single_instance_guard() {
  std::string name(INSTANCE_NAME);
  if (auto display = platform::os::env("DISPLAY")) name += "@" + *display;
  const platform::os::InstanceClaim claim = platform::os::claim_instance(name);
  if (!claim.first) return false;
  try {
    std::thread([fd = claim.listen_fd] {
      platform::os::set_current_thread_name("kovra-tek-ornek");
      platform::os::serve_instance_signals(fd, [] { SHOW_REQUESTED.exchange(true); });
    }).detach();
  } catch (const std::system_error&) {
    // runs without a waiter
  }
  return true;
}

float window_height() {
  if (auto v = platform::os::env_text("KOVRA_CONSOLE_WINDOW_HEIGHT"); v && !v->empty()) {
    char* end = nullptr;
    const double h = std::strtod(v->c_str(), &end);
    const bool blank_first =
        std::isspace(static_cast<unsigned char>((*v)[0])) || v->find_first_of("xX") != std::string::npos;
    if (end && *end == '\0' && !blank_first && std::isfinite(h) && h >= 1) return static_cast<float>(h);
  }
  return 720;
}

void open_console_window(gui::App& app) {
  app.set_dialog_log([](std::string_view line) { console_log_line(line); });
  theme::install_theme(theme::active_theme(), app);
  auto& th = app.theme();
  th[gui::ThemeSlot::ScrollbarGrab] = gui::to_rgba(gui::Hsla{0.6049f, 1.0f, 0.7353f, 0.18f});
  th[gui::ThemeSlot::ScrollbarGrabHovered] = gui::to_rgba(gui::Hsla{0.6049f, 1.0f, 0.7353f, 0.32f});
  th.font_family = "Segoe UI";
  th.font_size = 14;
  app.apply_theme();

  gui::WindowOptions options;
  options.title = "Kovra Server Console";
  options.width = 1000;
  options.height = window_height();
  options.min_width = 780;
  options.min_height = 560;
  options.class_name = "com.kovra.server";
  std::string error;
  auto window = app.open_window(
      options, [](gui::Window& w) { return Console::create(w); }, &error);
  if (!window) {
    std::fprintf(stderr, "pencere açılamadı: %s\n", error.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace

int console_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--headless" || a == "--kovra-server") run_server_passthrough(args);
  }
  // What killed backups and restores left in the temporary folder, their dumps among it.
  ops::remove_stale_temp_dirs();
  bool multiple = platform::os::env("KOVRA_CONSOLE_AUTOPILOT").has_value();
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--kovra-test-multiple") multiple = true;
  }
  if (!multiple && !single_instance_guard()) return 0;
  console_log_line("konsol açılıyor");
  gui::App app;
  std::string error;
  if (!app.run(open_console_window, &error)) {
    std::fprintf(stderr, "pencere açılamadı: %s\n", error.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Operations still running on background threads end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kovra::console

int main(int argc, char** argv) { return kovra::console::console_main(argc, argv); }
