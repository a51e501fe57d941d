// What module routers share: the body limits, the scope prefixes, and the answers to what a
// handler throws, now or in a step that runs later.
#pragma once

#include "core/error.h"
#include "core/response.h"
#include "core/state.h"
#include "http/deferred.h"
#include "http/router.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// Every request body is limited to this many bytes (340 MiB).
inline constexpr std::size_t BODY_LIMIT = 356515840;
// The body limit of the routes that take a few short texts before any token is checked (the
// sign-in family, the access-code check).
inline constexpr std::size_t SMALL_BODY_LIMIT = 16 * 1024;

inline constexpr std::string_view PROJECT_PREFIX = "/projects/{projectId}";
inline constexpr std::string_view ORG_PROJECT_PREFIX = "/organizations/{organizationId}/projects/{projectId}";
inline constexpr std::string_view ORG_PREFIX = "/organizations/{organizationId}";

// The answer to a download while every file the server may hold open for answers is taken: 503
// with retry-after 1, shaped like the other generic bodies.
http::Response answer_files_busy();

// The answer to what a handler threw: an ApiError's own, answer_files_busy when no file could be
// opened for the answer, the internal error for anything else (its cause logged). Called inside the
// catch block.
http::Response answer_failure();

// Runs `body` and turns what it throws into the answer, as a route's frame does (answer_failure).
http::Response guarded(const std::function<http::Response()>& body);

// Answers that come after the handler has returned, so that a handler which waits (for a timer, a
// job of the blocking pool) holds no request thread meanwhile. The handler returns what these
// return; the rest of its work runs later in a step, inside the same boundary as the handler:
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

}  // namespace kovra
