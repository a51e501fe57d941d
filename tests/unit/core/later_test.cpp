// Answers that come later, through the boundary of bound handlers.
#include "core/response.h"
#include "core/routes.h"
#include "http/runtime.h"

#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

class Later : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    set_runtime(&runtime_);
  }
  void TearDown() override {
    // The global pointer is cleared before the runtime stops, so it never points at a stopped
    // runtime. SetUp does the reverse: start first, then publish.
    set_runtime(nullptr);
    runtime_.stop();
  }

  // Waits for the answer that `response` stands for.
  static http::Response settle(http::Response response) {
    EXPECT_TRUE(response.pending);
    std::promise<http::Response> answer;
    // The callback holds a reference to the local promise, so this function must not return before
    // it has run. The final get() ensures that: it waits without limit, and the 30 seconds only
    // mark a late answer as a failure.
    response.pending->on_ready([&](http::Response r, std::exception_ptr failure) {
      // Errors thrown by a handler's steps must already have become responses here, so an
      // exception counts as a failure.
      EXPECT_FALSE(failure);
      answer.set_value(std::move(r));
    });
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  platform::http::Runtime runtime_{platform::http::RuntimeOptions{1, 2, 1}};
};

TEST_F(Later, StepsAnswerThroughTheHandlerBoundary) {
  json::Value ok = json::Value::object();
  json::append_member(ok, "ok", true);
  // The start is taken before the timer is set, so the measured time cannot fall short of the
  // delay.
  const auto start = std::chrono::steady_clock::now();
  http::Response timed = settle(answer_after(50ms, [ok] { return json_ok(ok); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(timed.status, 200u);
  EXPECT_EQ(timed.body, R"({"ok":true})");

  struct Case {
    const char* name;
    std::function<http::Response()> make;
    unsigned status;
    const char* body;
  };
  // An ApiError keeps its status and body whether it is thrown in a delayed step or in a blocking
  // job; another exception becomes the general 500 and its text is dropped. In the job cases the
  // second function's empty object must not appear.
  const Case cases[] = {
      {"a step's ApiError",
       [] { return answer_after(1ms, []() -> http::Response { throw api_error(403, "NO", "Hayır."); }); }, 403,
       R"({"code":"NO","message":"Hayır."})"},
      {"a job's ApiError",
       [] {
         return answer_after_blocking<int>([]() -> int { throw api_error(409, "TAKEN", "Dolu."); },
                                           [](int) { return json_ok(json::Value::object()); });
       },
       409, R"({"code":"TAKEN","message":"Dolu."})"},
      {"a job's other failure",
       [] {
         return answer_after_blocking<int>([]() -> int { throw std::runtime_error("disk"); },
                                           [](int) { return json_ok(json::Value::object()); });
       },
       500, R"({"statusCode":500,"message":"Internal server error"})"},
  };
  for (const auto& c : cases) {
    http::Response r = settle(c.make());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST_F(Later, AJobsResultReachesAWorker) {
  // Both functions capture this by reference, which holds because settle returns only after the
  // answer has arrived.
  std::thread::id job_thread;
  http::Response r = settle(answer_after_blocking<int>(
      [&] {
        job_thread = std::this_thread::get_id();
        return 7;
      },
      [&](int v) {
        EXPECT_NE(std::this_thread::get_id(), job_thread) << "the rest runs on a worker, not on the blocking pool";
        return http::Response::text(200, std::to_string(v));
      }));
  EXPECT_EQ(r.body, "7");
}

}  // namespace
}  // namespace kovra
