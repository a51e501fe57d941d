// What module routers share: the body limits, the scope prefixes, and the answers to what a handler
// throws, now or in a step that runs later.
#include "core/routes.h"

#include "core/response.h"
#include "http/file_stream.h"
#include "http/runtime.h"

namespace kovra {

http::Response answer_files_busy() {
  http::Response r =
      http::Response::text(503, R"({"statusCode":503,"message":"Service Unavailable"})", "application/json");
  r.headers.set("retry-after", "1");
  return r;
}

http::Response answer_failure() {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type. Without
    // an active exception this would end the process. The specific types come before
    // std::exception so that a general clause cannot take them first.
    throw;
  } catch (const ApiError& e) {
    return error_response(e);
  } catch (const http::AnswerFilesBusy&) {
    return answer_files_busy();
  } catch (const std::exception& e) {
    return error_response(internal_error(e));
  } catch (...) {
    return error_response(internal_error("unknown failure"));
  }
}

http::Response guarded(const std::function<http::Response()>& body) {
  try {
    return body();
  } catch (...) {
    return answer_failure();
  }
}

http::Response answer_later(const std::function<void(http::Reply)>& start) { return http::defer(guarded, start); }

// The outer lambda refers to delay and step by reference and so has to run before this function
// returns; the timer's callback owns the moved step.
http::Response answer_after(std::chrono::milliseconds delay, std::function<http::Response()> step) {
  return answer_later(
      [&](http::Reply reply) { runtime().after(delay, [reply, step = std::move(step)] { reply.complete(step); }); });
}

// If job throws, then is not scheduled and the reply stays open, so answer_after_blocking catches
// inside its job and passes the exception on. The lambda is mutable so that then can be moved out.
void detail::blocking_then(std::function<void()> job, std::function<void()> then) {
  platform::http::Runtime& rt = runtime();
  rt.spawn_blocking([&rt, job = std::move(job), then = std::move(then)]() mutable {
    job();
    rt.spawn(std::move(then));
  });
}

}  // namespace kovra
