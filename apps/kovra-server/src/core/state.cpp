// The checks of the server's settings, the database pool they open, and the process's runtime.
#include "core/state.h"

#include <stdexcept>

namespace kovra {

namespace {

platform::http::Runtime* g_runtime = nullptr;

}  // namespace

void check_secrets(const AppConfig& config) {
  if (config.jwt_access_secret.empty()) throw std::runtime_error("JWT_ACCESS_SECRET ortam değişkeni gerekli");
  if (config.jwt_refresh_secret.empty()) throw std::runtime_error("JWT_REFRESH_SECRET ortam değişkeni gerekli");
}

std::shared_ptr<pg::Pool> open_database_pool(const AppConfig& config) {
  if (!config.database_url) throw std::runtime_error("DATABASE_URL ortam değişkeni gerekli");
  pg::PoolOptions options;  // 20 connections, 30 s acquire, 1800 s lifetime, 600 s idle, checked, FIFO
  // No just-in-time compilation: the server's statements are lookups and bounded counts, and the
  // planner's estimate for one over a long array (a count for each of 1,000 channels) passes the
  // compilation thresholds, where compiling takes 150-600 ms against 25 ms to run the statement.
  options.on_connect.push_back("SET jit = off");
  // No parallel workers either: a statement that reads many rows (a search that walks a channel
  // of a million messages) waits for their start-up, 100-200 ms on a busy machine, and each
  // request's statement takes processors that the other requests need.
  options.on_connect.push_back("SET max_parallel_workers_per_gather = 0");
  return pg::Pool::open(*config.database_url, options);
}

platform::http::Runtime& runtime() {
  if (!g_runtime) throw std::logic_error("runtime not started");
  return *g_runtime;
}

void set_runtime(platform::http::Runtime* r) { g_runtime = r; }

}  // namespace kovra
