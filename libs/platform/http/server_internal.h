// What the parts of the HTTP server share: the state of one server (options, router, raw handler,
// acceptor) with the answering of a request through the CORS layer and the router, the accept
// loop's entry and the start of a connection's service.
#pragma once

#include "http/admission.h"
#include "http/deferred.h"
#include "http/h2_connection.h"
#include "http/runtime_impl.h"
#include "http/server.h"
#include "log/log.h"

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// The headers that every answer gets: Vary, and the request's origin echoed.
inline void decorate_cors(const CorsOptions& options, std::optional<std::string_view> origin, Response& response) {
  if (!options.enabled) return;
  response.headers.add("vary", std::string(kVary));
  if (origin) response.headers.set("access-control-allow-origin", std::string(*origin));
}

inline bool abandoned(const Request& request) { return request.abandoned && request.abandoned->load(); }

inline void log_escape(const std::string& target, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(target, std::string("connection task failed: ") + ex.what());
  } catch (...) {
    log::error(target, "connection task failed: unknown exception");
  }
}

struct ServerState : StreamService, std::enable_shared_from_this<ServerState> {
  ServerState(Runtime& rt, ServerOptions opts, std::shared_ptr<const Router> r, std::shared_ptr<RawHandler> h)
      : runtime(rt.impl()), options(std::move(opts)), router(std::move(r)), raw(std::move(h)) {}

  Runtime::Impl& runtime;
  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::shared_ptr<RawHandler> raw;
  std::optional<tcp::acceptor> acceptor;
  unsigned short port = 0;
  bool started = false;
  // the connections' places (ServerOptions::connections_per_address, connection_limit)
  std::shared_ptr<Places> places = std::make_shared<Places>(options.connections_per_address, options.connection_limit);

  Response handle(Request& request) const {
    Response response;
    if (options.cors.enabled && request.method == "OPTIONS") {
      apply_cors(options.cors, request.headers, request.method, response, true);
      return response;
    }
    Router::Decision decision = router->decide(request.method, request.path);
    response = respond_guarded(decision, request);
    if (!response.pending) return response;
    std::promise<Response> answer;
    auto future = answer.get_future();
    when_answered(std::move(response), request, [&answer](Response r) { answer.set_value(std::move(r)); });
    return future.get();
  }

  const ServerOptions& server_options() const override { return options; }
  RawHandler* raw_handler() const override { return raw.get(); }

  void answer(std::shared_ptr<Request> request, std::function<void(Response)> done) override {
    if (options.cors.enabled && request->method == "OPTIONS") {
      Response response;
      apply_cors(options.cors, request->headers, request->method, response, true);
      done(std::move(response));
      return;
    }
    auto decision = std::make_shared<Router::Decision>(router->decide(request->method, request->path));
    const bool inline_run = decision->endpoint == nullptr || decision->endpoint->nonblocking;
    auto run = [self = shared_from_this(), decision = std::move(decision), request = std::move(request),
                done = std::move(done)]() mutable {
      if (abandoned(*request)) {
        done(Response::empty(503));
        return;
      }
      Response response = self->respond_guarded(*decision, *request);
      self->when_answered(std::move(response), *request, std::move(done));
    };
    if (inline_run) {
      run();
    } else {
      runtime.workers.post(Task(std::move(run)));
    }
  }

  void answer_head(std::shared_ptr<Request> request,
                   std::function<void(Response, std::function<Response(Request&)>)> done) override {
    Router::Decision decision = router->decide(request->method, request->path);
    if (decision.endpoint == nullptr || !decision.endpoint->head) {
      answer(std::move(request), [done = std::move(done)](Response r) { done(std::move(r), {}); });
      return;
    }
    request->pattern = std::move(decision.match.pattern);
    request->params = std::move(decision.match.params);
    runtime.workers.post(Task([self = shared_from_this(), endpoint = decision.endpoint, request = std::move(request),
                               done = std::move(done)]() mutable {
      if (abandoned(*request)) {
        done(Response::empty(503), {});
        return;
      }
      std::function<Response(Request&)> rest;
      Response response = self->guarded(
          [&] {
            HeadStart start = endpoint->head(*request);
            rest = std::move(start.rest);
            return std::move(start.answer);
          },
          *request);
      if (rest) {
        done(Response(), std::move(rest));
        return;
      }
      self->when_answered(std::move(response), *request,
                          [done = std::move(done)](Response r) { done(std::move(r), {}); });
    }));
  }

  bool answers_at_once(const Request& request) const override {
    if (options.cors.enabled && request.method == "OPTIONS") return true;
    const Router::Decision decision = router->decide(request.method, request.path);
    return decision.endpoint == nullptr || decision.endpoint->nonblocking;
  }

  const StreamHandler* streamed_route(Request& request) const override {
    Router::Decision decision = router->decide(request.method, request.path);
    if (decision.kind != Router::Decision::handler || !decision.endpoint->stream) return nullptr;
    request.pattern = std::move(decision.match.pattern);
    request.params = std::move(decision.match.params);
    return &decision.endpoint->stream;
  }

  std::size_t route_body_limit(const Request& request) const override {
    Router::Decision decision = router->decide(request.method, request.path);
    return limit_of(decision);
  }

  std::size_t limit_of(const Router::Decision& decision) const {
    const std::size_t own = decision.endpoint ? decision.endpoint->body_limit : 0;
    return own != 0 ? std::min(own, options.body_limit) : options.body_limit;
  }

  void run_step(std::shared_ptr<Request> request, std::function<Response()> step,
                std::function<void(Response)> done) override {
    runtime.workers.post(Task([self = shared_from_this(), request = std::move(request), step = std::move(step),
                               done = std::move(done)]() mutable {
      Response response = self->guarded(step, *request);
      self->when_answered(std::move(response), *request, std::move(done));
    }));
  }

  // A failure that escaped a handler or its boundary: logged, and answered with an empty 500.
  Response failed(std::exception_ptr failure) const {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::error(options.log_target, std::string("request handler failed: ") + e.what());
    } catch (...) {
      log::error(options.log_target, "request handler failed: unknown exception");
    }
    return Response::empty(500);
  }

  // The routed part of handle() for the network, given the router's decision. A deferred answer
  // is returned as it is: when_answered() finishes it.
  Response respond_guarded(Router::Decision& decision, Request& request) const noexcept {
    return guarded([&] { return router->respond(decision, request); }, request);
  }

  // Runs a step of a request's handling with the failure and CORS handling of a handler.
  template <class Step>
  Response guarded(Step&& step, const Request& request) const noexcept {
    Response response;
    try {
      response = step();
      if (response.pending) return response;
    } catch (...) {
      response = failed(std::current_exception());
    }
    apply_cors(options.cors, request.headers, request.method, response, false);
    return response;
  }

  // Calls `done` once with the answer to write: at once for an answer that is there, else on
  // the thread that completes the deferred answer, with the failure and CORS handling of
  // respond_guarded().
  template <class Done>
  void when_answered(Response response, const Request& request, Done done) const {
    if (!response.pending) {
      std::move(done)(std::move(response));
      return;
    }
    std::optional<std::string> origin;
    if (auto o = request.headers.get("origin")) origin = std::string(*o);
    std::shared_ptr<PendingAnswer> pending = std::move(response.pending);
    pending->on_ready([self = shared_from_this(), origin = std::move(origin),
                       done = std::make_shared<Done>(std::move(done))](Response answer, std::exception_ptr failure) {
      if (failure) answer = self->failed(failure);
      decorate_cors(self->options.cors, origin, answer);
      std::move (*done)(std::move(answer));
    });
  }
};

// Accepts connections on the state's acceptor until it closes (http/listener.cpp).
asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state);

// Serves an accepted connection on its own executor: HTTP/1.1, or HTTP/2 when it opens with the
// connection preface (http/h1_connection.cpp). `admission` (its place, ServerState::places) is kept
// while the connection is served.
void serve_connection(const std::shared_ptr<ServerState>& state, tcp::socket socket,
                      std::shared_ptr<Admission> admission);

}  // namespace platform::http
