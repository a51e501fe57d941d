// The console's launch: the service check and the server's start, and the self-updater with its
// hooks (the update source the page shows, the installer, the stop and quit before an install).
#include "console.h"
#include "ops/text.h"
#include "os/system.h"
#include "updater/engine.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace kovra::console {

namespace fs = std::filesystem;

namespace {

// Starts the server when the console launches and then ties the self-updater to the page.
// start_at_launch checks the service, starts the API, fills the updater's hooks and, once the
// engine runs, wraps it in this class and registers it as the update source. Status calls
// translate engine snapshots into the texts the page compares, while install requests run on a
// thread of their own.
class EngineUpdateSource final : public ops::UpdateSource {
 public:
  explicit EngineUpdateSource(std::shared_ptr<updater::UpdaterEngine> engine) : engine_(std::move(engine)) {}

  UpdateStatus status() override {
    // The order must match the engine's state values; anything above 4 is shown as "installing".
    static constexpr const char* states[] = {"idle", "checking", "downloading", "ready", "installing"};
    const updater::EngineSnapshot s = updater::engine_snapshot(*engine_);
    UpdateStatus out;
    out.state = states[std::min<std::size_t>(static_cast<std::size_t>(s.state), 4)];
    out.current_version = s.current_version;
    out.new_version = s.new_version;
    out.message = s.message;
    out.percent = s.percent;
    return out;
  }
  void check() override { (void)updater::check_for_updates(engine_); }
  void install() override {
    try {
      // The detached thread holds its own reference to the engine, so the engine outlives this
      // object if the install is still running.
      std::thread([engine = engine_]() mutable {
        (void)updater::install_pending_update(engine);
        engine.reset();
      }).detach();
    } catch (const std::system_error&) {
      console_log_line("güncelleme kurulumu başlatılamadı");
    }
  }

 private:
  std::shared_ptr<updater::UpdaterEngine> engine_;
};

std::string list_notation(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(args[i]);
  }
  return out + "]";
}

}  // namespace

// The returned result is that of start_api alone; an updater that fails to start is only logged.
ActionResult start_at_launch(const std::shared_ptr<ServerOps>& ops) {
  (void)ops::check_service_config(*ops);
  ActionResult result = ops::start_api(*ops);
  // Leaves after the server's start, so no real updater engine is created.
  if (platform::os::env("KOVRA_CONSOLE_FAKE_UPDATE")) return result;
  const bool autopilot = platform::os::env("KOVRA_CONSOLE_AUTOPILOT").has_value();
  updater::UpdaterOptions options;
  options.current_version = ops->version;
  options.port = ops::read_configured_port(*ops);
  options.cache_dir = autopilot ? ops->data_dir / ".updater-cache" : updater::resolve_updater_cache_dir();
  // Five minutes, the same wait that update_overlay promises after a failed install.
  options.interval = std::chrono::seconds(300);
  if (autopilot) {
    // Logs the command instead of running it; the default error_code reports success.
    options.run_installer = [](const fs::path& installer, const std::vector<std::string>& args, bool admin) {
      console_log_line("güncelleme (kuru): " + ops::utf8_lossy(installer.string()) + " " + list_notation(args) +
                       " yönetici=" + (admin ? "true" : "false"));
      return std::error_code();
    };
  } else {
    options.run_installer = updater::run_installer_default;
  }
  // Capturing the shared pointer keeps the operations object alive for as long as the updater
  // holds its hooks.
  options.on_change = [ops](const updater::EngineSnapshot&) { ops->bump(); };
  // Only raises a flag; the quitting itself is left to the code that reads it.
  options.quit_app = [] { (void)INSTALL_QUIT_REQUESTED.exchange(true); };
  options.stop_server = [ops]() -> std::optional<std::string> {
    const ActionResult r = ops::stop_api(*ops, true);
    if (r.ok) return std::nullopt;
    // An empty text still counts as a failure, because only nullopt means that the server stopped.
    return r.message.value_or("");
  };
  options.before_install = [] {};
  auto started = updater::start_server_updater(std::move(options));
  if (auto* error = std::get_if<updater::UpdaterError>(&started)) {
    console_log_line("güncelleyici başlatılamadı: " + error->message);
  } else {
    ops::set_update_source(*ops, std::make_shared<EngineUpdateSource>(std::get<0>(started)));
  }
  return result;
}

}  // namespace kovra::console
