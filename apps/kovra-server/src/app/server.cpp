// The server's asynchronous main: shared state, realtime, background tasks, router, serving.
#include "app/server.h"

#include "accounts/bans.h"
#include "app/cluster_steps.h"
#include "app/modules.h"
#include "calls/call_events.h"
#include "calls/calls.h"
#include "core/error.h"
#include "core/fallback.h"
#include "core/routes.h"
#include "directory/directory_store.h"
#include "http/server.h"
#include "instance/instance.h"
#include "log/log.h"
#include "ops/data_dir.h"
#include "releases/chunk_tasks.h"
#include "signin/signin.h"
#include "stream/cluster.h"
#include "stream/io_cell.h"
#include "stream/mount.h"
#include "stream/presence.h"
#include "updates/updates.h"
#include "uploads/uploads.h"

#include <thread>

namespace kovra {

std::shared_ptr<const platform::http::Router> build_router(const AppState& state) {
  auto router = std::make_shared<platform::http::Router>();
  register_direct_routes(*router, state);
  for (const auto& make : module_routers()) router->merge(make(state));
  router->fallback(
      "fallback_handler", [](platform::http::Request& r) { return fallback_handler(r); }, true);
  return router;
}

namespace {

// Everything after the realtime endpoint exists, up to serving (which never ends).
void serve(platform::http::Runtime& runtime, const AppState& state,
           std::shared_ptr<platform::http::RawHandler> stream) {
  ensure_release_store(state);
  sweep_upload_orphans(state);
  ensure_update_watcher(state);
  load_server_bans(state.db);
  if (state.cluster) {
    start_cluster(state);
    // Every server watches the shared file, often enough that a change reaches all within a
    // second, and tells the others what it saw.
    std::thread([settings = state.settings, bus = state.cluster] {
      watch_settings_file(settings, std::chrono::seconds(1), [bus] { bus->publish("F", nullptr); });
    }).detach();
  } else {
    std::thread([settings = state.settings] { watch_settings_file(settings); }).detach();
  }
  std::thread(run_directory_announcer, state).detach();

  auto router = build_router(state);

  const std::string& host = state.config->host;
  const std::string& port = state.config->port;
  platform::http::ServerOptions options;
  options.body_limit = BODY_LIMIT;
  auto server = std::make_shared<platform::http::Server>(runtime, options, router, stream);
  try {
    server->bind(host, port);
  } catch (const std::exception& e) {
    // The process's last line keeps the bare cause; the log names the address that failed.
    platform::log::error("kovra_server", host + ":" + port + " dinlenemedi: " + e.what());
    throw;
  }
  platform::log::info("kovra_server", "Kovra sunucusu (C++) " + host + ":" + port + " dinliyor");
  server->start();
  // Serving has no end: the process ends from outside or through the local stop route.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void server_main(platform::http::Runtime& runtime, AppConfig settings) {
  check_secrets(settings);
  AppState state;
  state.config = std::make_shared<const AppConfig>(std::move(settings));
  state.db = open_database_pool(*state.config);
  const auto data_dir = ops::resolve_data_dir();
  state.settings = load_live_settings(data_dir);
  state.directory = load_directory_store(data_dir);
  state.presence = std::make_shared<PresenceRegistry>();
  state.calls = std::make_shared<CallRegistry>();
  state.io = std::make_shared<IoCell>();
  state.cluster = ClusterBus::from_config(*state.config);

  std::shared_ptr<platform::http::RawHandler> stream = mount_stream(runtime, state, {call_stream_feature()});
  try {
    serve(runtime, state, std::move(stream));
  } catch (...) {
    // A failure before serving (a busy port, say): the socket.io handle holds a copy of the state
    // and so its own cell; emptying the cell frees both.
    state.io->release();
    throw;
  }
}

}  // namespace kovra
