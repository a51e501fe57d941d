/*
 * Serves the local stop route: a POST to /updates/stop from this computer with the right token
 * ends the process. The request passes the checks of body, peer address and token in that order,
 * and each refuses by throwing an api_error. The exit is scheduled only after all three.
 */
#include "files/updates.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/body.h"
#include "core/error.h"
#include "core/js.h"
#include "core/modules.h"
#include "core/routes.h"
#include "http/runtime.h"
#include "net.h"

namespace kovra {

namespace {

constexpr std::size_t STOP_BODY_LIMIT = 1048576;

bool is_loopback_peer(const std::string& ip) {
  return ip == "127.0.0.1" || ip == "::1" || ip == "::ffff:127.0.0.1";
}

http::Response request_shutdown(http::Request& request, AppState& state) {
  ensure_update_watcher(state);
  if (request.body_state != http::BodyState::complete || request.body.size() > STOP_BODY_LIMIT) {
    throw api_error(400, "INVALID_BODY", "Gövde okunamadı.");
  }
  json::Value body = parse_json_body(request.body);
  if (!is_loopback_peer(request.remote_ip)) {
    throw api_error(403, "LOCAL_ONLY", "Bu istek yalnızca bu bilgisayardan yapılabilir.");
  }
  std::string given;
  auto token = body.find("token");
  if (token != body.end() && js_truthy(&*token)) given = js_string(*token);
  if (!ops::stop_token_matches(state.config->jwt_access_secret, given)) {
    throw api_error(403, "BAD_TOKEN", "Geçersiz kapatma anahtarı.");
  }
  // The delay gives the answer time to go out. _Exit runs no destructors or exit handlers and need
  // not flush streams, so stdout is flushed by hand.
  runtime().after(std::chrono::milliseconds(150), [] {
    std::fflush(stdout);
    std::_Exit(0);
  });
  json::Value ok = json::Value::object();
  json::append_member(ok, "ok", true);
  return json_response(201, ok);
}

}  // namespace

void ensure_update_watcher(const AppState&) {}

http::Router updates_router(const AppState& state) {
  RouteTable routes(state);
  routes.post("/updates/stop", "request_shutdown", request_shutdown);
  return routes.build();
}

}  // namespace kovra
