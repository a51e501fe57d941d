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
#include "http/file_stream.h"
#include "http/server.h"
#include "instance/instance.h"
#include "log/log.h"
#include "ops/data_dir.h"
#include "os/resources.h"
#include "projects/search_upkeep.h"
#include "releases/chunk_tasks.h"
#include "signin/signin.h"
#include "stream/cluster.h"
#include "stream/io_cell.h"
#include "stream/mount.h"
#include "stream/presence.h"
#include "updates/updates.h"
#include "uploads/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

// SIGTERM and SIGINT end the server in order. The handler only writes the signal's number into a
// pipe; the serving thread reads it and stops.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

void catch_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;  // no pipe: the signals keep ending the process at once
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// Blocks until a stop signal arrives; its name. Without the pipe, waits for ever.
std::string wait_for_stop_signal() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = stop_pipe[0] < 0 ? -1 : ::read(stop_pipe[0], &byte, 1);
    if (n == 1) return byte == SIGINT ? "SIGINT" : "SIGTERM";
    if (n < 0 && errno == EINTR) continue;
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

// The listener's settings: the body limit, and the bounds that keep the descriptors that the
// database pool, the log and the other clients need out of one client's reach. A quarter of the
// descriptor limit may hold answers' files at once (downloads under way; one whose reader takes
// nothing holds none); a download beyond that is answered 503 at once. One address may hold an
// eighth of it in connections, and all addresses together what the answer files and the
// descriptor reserve (the database pool, the log, accepting) leave: past that a new connection
// takes the place of the longest idle one.
platform::http::ServerOptions listener_options() {
  platform::http::ServerOptions options;
  options.body_limit = BODY_LIMIT;
  const std::size_t descriptors = std::min<std::size_t>(platform::os::raise_descriptor_limit(), std::size_t{1} << 24);
  const std::size_t answer_files = std::max<std::size_t>(descriptors / 4, 16);
  platform::http::limit_answer_files(answer_files);
  options.connections_per_address = std::max<std::size_t>(descriptors / 8, 16);
  const std::size_t kept = answer_files + options.descriptor_reserve;
  options.connection_limit = std::max<std::size_t>(descriptors > kept ? descriptors - kept : 0, 16);
  options.busy_answer = answer_files_busy();
  return options;
}

// The listening socket, bound before anything else starts, so that the port the system chooses
// for port 0 is the one the rest of the server names (the settings' port: the cluster's row, the
// log lines). A bind that failed is reported where serving begins (bound_or_throw), after the
// steps before it, as when the socket is bound there.
struct Listener {
  std::shared_ptr<platform::http::Server> server;
  std::exception_ptr failure;
};

Listener bind_listener(platform::http::Runtime& runtime, const AppConfig& config) {
  Listener listener{std::make_shared<platform::http::Server>(runtime, listener_options(), nullptr), nullptr};
  try {
    listener.server->bind(config.host, config.port);
  } catch (const std::exception&) {
    listener.failure = std::current_exception();
  }
  return listener;
}

void bound_or_throw(const Listener& listener, const AppConfig& config) {
  if (!listener.failure) return;
  try {
    std::rethrow_exception(listener.failure);
  } catch (const std::exception& e) {
    // The process's last line keeps the bare cause; the log names the address that failed.
    platform::log::error("kovra_server", config.host + ":" + config.port + " dinlenemedi: " + e.what());
    throw;
  }
}

// Everything after the realtime endpoint exists, up to serving (which never ends).
void serve(const AppState& state, const Listener& listener, std::shared_ptr<platform::http::RawHandler> stream) {
  catch_stop_signals();
  ensure_release_store(state);
  sweep_upload_orphans(state);
  ensure_update_watcher(state);
  load_server_bans(state.db);
  start_search_upkeep(state);
  if (state.cluster) {
    start_cluster(state);
    // Every server watches the shared file, often enough that a change reaches all within a
    // second, and tells the others what it saw.
    std::thread([settings = state.settings, bus = state.cluster] {
      watch_settings_file(settings, std::chrono::seconds(1),
                          [bus] { bus->publish(ClusterNotice::settings_changed()); });
    }).detach();
  } else {
    std::thread([settings = state.settings] { watch_settings_file(settings); }).detach();
  }
  std::thread(run_directory_announcer, state).detach();

  auto router = build_router(state);

  const std::string& host = state.config->host;
  const std::string& port = state.config->port;
  bound_or_throw(listener, *state.config);
  const auto& server = listener.server;
  server->route(std::move(router), std::move(stream));
  platform::log::info("kovra_server", "Kovra sunucusu (C++) " + host + ":" + port + " dinliyor");
  server->start();
  // Serving ends with a stop signal (or the local stop route, or from outside). A server of a
  // cluster leaves first, so that the others take its users' sockets as closed at once; the end
  // of the process then closes every connection at the transport, and the clients connect again
  // (through the proxy, to another server).
  const std::string signal = wait_for_stop_signal();
  if (state.cluster && !state.cluster->leave(std::chrono::seconds(2)))
    platform::log::warn("kovra_server",
                        "küme: ayrılış bildirilemedi; diğer sunucular bu sunucuyu sessizliğinden tanıyacak");
  platform::log::info("kovra_server", "Kovra API durduruldu: " + signal + " sinyali (" + host + ":" + port + ")");
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

void server_main(platform::http::Runtime& runtime, AppConfig settings) {
  check_secrets(settings);
  const Listener listener = bind_listener(runtime, settings);
  if (!listener.failure) settings.port = std::to_string(listener.server->port());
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
    serve(state, listener, std::move(stream));
  } catch (...) {
    // A failure before serving (a busy port, say): the socket.io handle holds a copy of the state
    // and so its own cell; emptying the cell frees both.
    state.io->release();
    throw;
  }
}

}  // namespace kovra
