// Serves the HTTP library with a not-found fallback only, as the application answers unknown
// paths, on HOST (default 127.0.0.1) and PORT (default 4000). The fallback is non-blocking and
// runs on the I/O threads; with KOVRA_BENCH_FALLBACK_ON_POOL set it runs on the worker pool like
// a database-backed handler. KOVRA_BENCH_IO_THREADS and KOVRA_BENCH_WORKER_THREADS set the
// thread counts.
#include "http/server.h"

#include <cstdlib>
#include <iostream>
#include <thread>

namespace http = platform::http;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// {"message":"Cannot <method> <path>","error":"Not Found","statusCode":404}, the path being
// plain in the benchmark's requests.
http::Response not_found(http::Request& request) {
  std::string body =
      "{\"message\":\"Cannot " + request.method + " " + request.path + "\",\"error\":\"Not Found\",\"statusCode\":404}";
  return http::Response::text(404, std::move(body), "application/json");
}

std::size_t env_size(const char* name) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : 0;
}

}  // namespace

int main() {
  // Thread counts may be set for experiments; 0 keeps the runtime's defaults.
  http::RuntimeOptions options;
  options.io_threads = env_size("KOVRA_BENCH_IO_THREADS");
  options.worker_threads = env_size("KOVRA_BENCH_WORKER_THREADS");
  http::Runtime runtime(options);
  runtime.start();
  auto router = std::make_shared<http::Router>();
  router->route("/health", http::MethodRouter().get("health", [](http::Request&) {
    return http::Response::text(200, "{\"ok\":true}", "application/json");
  }));
  router->fallback("fallback_handler", not_found,
                   /*nonblocking=*/std::getenv("KOVRA_BENCH_FALLBACK_ON_POOL") == nullptr);
  http::Server server(runtime, http::ServerOptions{}, router);
  try {
    server.bind(env_or("HOST", "127.0.0.1"), env_or("PORT", "4000"));
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  server.start();
  std::cout << "listening on port " << server.port() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
