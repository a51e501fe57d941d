// Building module routers: handlers bound to the shared state, errors turned into answers.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "http/deferred.h"
#include "http/router.h"

namespace kovra {

using AppHandler = std::function<http::Response(http::Request&, AppState&)>;
// A streamed route's head handler (http::MethodRouter::streamed): what it throws before it hands
// back a sink is answered as bound handlers answer it, and the body is left unread.
using AppStreamHandler = std::function<http::StreamStart(http::Request&, AppState&)>;

// Every request body is limited to this many bytes (340 MiB).
inline constexpr std::size_t BODY_LIMIT = 356515840;
// The body limit of the routes that take a few short texts before any token is checked (the
// sign-in family, the access-code check).
inline constexpr std::size_t SMALL_BODY_LIMIT = 16 * 1024;

inline constexpr std::string_view PROJECT_PREFIX = "/projects/{projectId}";
inline constexpr std::string_view ORG_PROJECT_PREFIX = "/organizations/{organizationId}/projects/{projectId}";
inline constexpr std::string_view ORG_PREFIX = "/organizations/{organizationId}";

// Hands every request the state bound here, answers a thrown ApiError with its body and any
// other exception with the internal error (its cause logged). The state is shared by the requests
// that run at once, not copied for each: handlers only read it, and whatever outlives the
// handler (a deferred step, a spawned task) takes its own copy.
http::Handler bind_handler(const AppState& state, AppHandler handler);

// Runs `body` and turns what it throws into the answer, as bound handlers do.
http::Response guarded(const std::function<http::Response()>& body);

// Answers that come after the handler has returned, so that a handler which waits (for a timer, a
// job of the blocking pool) holds no request thread meanwhile. The handler returns what these
// return; the rest of its work runs later in a step, inside the same boundary as bound handlers:
// a thrown ApiError is answered with its body, any other failure logged and answered with the
// internal error. A step must not refer to the request or to the handler's state argument, which
// do not outlive the handler: it captures copies of what it needs (AppState is cheap to copy).

// `start` hands the reply on; whoever completes it runs the step with reply.complete(step), on a
// worker thread.
http::Response answer_later(const std::function<void(http::Reply)>& start);

// Runs `step` on a worker after `delay` and answers with what it gives.
http::Response answer_after(std::chrono::milliseconds delay, std::function<http::Response()> step);

namespace detail {
// Runs `job` on the blocking pool, then `then` on a worker.
void blocking_then(std::function<void()> job, std::function<void()> then);
}  // namespace detail

// Runs `job` on the blocking pool, then `then` with its result on a worker. What `job` throws is
// answered as if the handler had thrown it.
template <class T>
http::Response answer_after_blocking(std::function<T()> job, std::function<http::Response(T)> then) {
  return answer_later([&](http::Reply reply) {
    auto result = std::make_shared<std::optional<T>>();
    auto failure = std::make_shared<std::exception_ptr>();
    detail::blocking_then(
        [job = std::move(job), result, failure] {
          try {
            result->emplace(job());
          } catch (...) {
            *failure = std::current_exception();
          }
        },
        [reply, then = std::move(then), result, failure] {
          reply.complete([&]() -> http::Response {
            if (*failure) std::rethrow_exception(*failure);
            return then(std::move(**result));
          });
        });
  });
}

// Collects a module's routes: paths keep the order of their first registration and each path's
// methods the order in which they were added (which makes the Allow text).
class RouteTable {
 public:
  explicit RouteTable(AppState state) : state_(std::move(state)) {}

  // A `body_limit` other than 0 bounds the route's request bodies below BODY_LIMIT; a longer
  // body gets the answer of one over BODY_LIMIT.
  RouteTable& add(std::string_view method, std::string_view path, std::string name, AppHandler handler,
                  std::size_t body_limit = 0);
  RouteTable& get(std::string_view path, std::string name, AppHandler h) { return add("GET", path, std::move(name), std::move(h)); }
  RouteTable& head(std::string_view path, std::string name, AppHandler h) { return add("HEAD", path, std::move(name), std::move(h)); }
  RouteTable& post(std::string_view path, std::string name, AppHandler h, std::size_t body_limit = 0) {
    return add("POST", path, std::move(name), std::move(h), body_limit);
  }
  RouteTable& put(std::string_view path, std::string name, AppHandler h) { return add("PUT", path, std::move(name), std::move(h)); }
  RouteTable& patch(std::string_view path, std::string name, AppHandler h) { return add("PATCH", path, std::move(name), std::move(h)); }
  RouteTable& del(std::string_view path, std::string name, AppHandler h) { return add("DELETE", path, std::move(name), std::move(h)); }
  RouteTable& streamed(std::string_view method, std::string_view path, std::string name, AppStreamHandler handler);

  // The same handler under the three scope prefixes followed by `suffix`, in the order project,
  // organization-project, organization.
  RouteTable& scoped(std::string_view method, std::string_view suffix, std::string name, AppHandler handler);

  // Methods that a path does not list are answered by the not-found fallback instead of 405.
  RouteTable& unlisted_methods_not_found() {
    unlisted_not_found_ = true;
    return *this;
  }

  http::Router build();

 private:
  http::MethodRouter& methods_of(std::string_view path);

  AppState state_;
  std::vector<std::string> order_;
  std::map<std::string, http::MethodRouter, std::less<>> paths_;
  bool unlisted_not_found_ = false;
};

}  // namespace kovra
