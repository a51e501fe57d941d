#include "core/state.h"

#include <stdexcept>

#include "os/system.h"

namespace kovra {

namespace {

std::string required_secret(const char* name) {
  auto v = platform::os::env_text(name);
  if (!v || v->empty()) throw std::runtime_error(std::string(name) + " ortam değişkeni gerekli");
  return *v;
}

platform::http::Runtime* g_runtime = nullptr;

}  // namespace

std::shared_ptr<const AppConfig> load_app_config() {
  auto config = std::make_shared<AppConfig>();
  config->jwt_access_secret = required_secret("JWT_ACCESS_SECRET");
  config->jwt_refresh_secret = required_secret("JWT_REFRESH_SECRET");
  config->version = platform::os::env_text("KOVRA_SERVER_VERSION").value_or("dev");
  return config;
}

std::shared_ptr<pg::Pool> open_database_pool() {
  auto url = platform::os::env_text("DATABASE_URL");
  if (!url) throw std::runtime_error("DATABASE_URL ortam değişkeni gerekli");
  pg::PoolOptions options;  // 20 connections, 30 s acquire, 1800 s lifetime, 600 s idle, checked, FIFO
  // No just-in-time compilation: the server's statements are lookups and bounded counts, and the
  // planner's estimate for one over a long array (a count for each of 1,000 channels) passes the
  // compilation thresholds, where compiling takes 150-600 ms against 25 ms to run the statement.
  options.on_connect.push_back("SET jit = off");
  // No parallel workers either: a statement that reads many rows (a search that walks a channel
  // of a million messages) waits for their start-up, 100-200 ms on a busy machine, and each
  // request's statement takes processors that the other requests need.
  options.on_connect.push_back("SET max_parallel_workers_per_gather = 0");
  return pg::Pool::open(*url, options);
}

platform::http::Runtime& runtime() {
  if (!g_runtime) throw std::logic_error("runtime not started");
  return *g_runtime;
}

void set_runtime(platform::http::Runtime* r) { g_runtime = r; }

}  // namespace kovra
