#include "core/routes.h"

#include "http/runtime.h"

namespace kovra {

namespace {

// The answer to what a handler threw (called inside its catch block).
http::Response answer_failure() {
  try {
    throw;
  } catch (const ApiError& e) {
    return error_response(e);
  } catch (const std::exception& e) {
    return error_response(internal_error(e));
  } catch (...) {
    return error_response(internal_error_msg("unknown failure"));
  }
}

}  // namespace

http::Response guarded(const std::function<http::Response()>& body) {
  try {
    return body();
  } catch (const http::BodyWanted&) {
    throw;
  } catch (...) {
    return answer_failure();
  }
}

http::Handler bind_handler(const AppState& state, AppHandler handler) {
  return [bound = AppState(state), handler = std::move(handler)](http::Request& request) mutable {
    try {
      return handler(request, bound);
    } catch (const http::BodyWanted&) {
      throw;  // the server reads the body and runs the handler again
    } catch (...) {
      return answer_failure();
    }
  };
}

http::Response answer_later(const std::function<void(http::Reply)>& start) {
  return http::defer(guarded, start);
}

http::Response answer_after(std::chrono::milliseconds delay, std::function<http::Response()> step) {
  return answer_later([&](http::Reply reply) {
    runtime().after(delay, [reply, step = std::move(step)] { reply.complete(step); });
  });
}

void detail::blocking_then(std::function<void()> job, std::function<void()> then) {
  platform::http::Runtime& rt = runtime();
  rt.spawn_blocking([&rt, job = std::move(job), then = std::move(then)]() mutable {
    job();
    rt.spawn(std::move(then));
  });
}

http::MethodRouter& RouteTable::methods_of(std::string_view path) {
  auto it = paths_.find(path);
  if (it == paths_.end()) {
    order_.emplace_back(path);
    it = paths_.emplace(std::string(path), http::MethodRouter{}).first;
  }
  return it->second;
}

RouteTable& RouteTable::add(std::string_view method, std::string_view path, std::string name, AppHandler handler,
                            std::size_t body_limit) {
  methods_of(path).on(method, std::move(name), bind_handler(state_, std::move(handler)), false, body_limit);
  return *this;
}

RouteTable& RouteTable::streamed(std::string_view method, std::string_view path, std::string name,
                                 AppStreamHandler handler) {
  methods_of(path).streamed(method, std::move(name),
                      [bound = AppState(state_), handler = std::move(handler)](http::Request& request) mutable {
                        try {
                          return handler(request, bound);
                        } catch (...) {
                          http::StreamStart refused;
                          refused.answer = answer_failure();
                          return refused;
                        }
                      });
  return *this;
}

RouteTable& RouteTable::scoped(std::string_view method, std::string_view suffix, std::string name, AppHandler handler) {
  for (std::string_view prefix : {PROJECT_PREFIX, ORG_PROJECT_PREFIX, ORG_PREFIX}) {
    add(method, std::string(prefix) + std::string(suffix), name, handler);
  }
  return *this;
}

http::Router RouteTable::build() {
  http::Router router;
  for (const auto& path : order_) {
    http::MethodRouter methods = paths_.at(path);
    if (unlisted_not_found_) {
      methods.fallback("fallback_handler", [](http::Request& r) { return fallback_handler(r); }, true);
    }
    router.route(path, std::move(methods));
  }
  return router;
}

}  // namespace kovra
