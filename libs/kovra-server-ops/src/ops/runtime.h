// The operations library's worker runtime, on which the blocking entry points run their database
// work.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace kovra::ops {

// Operations runtime: two worker threads named "kovra-ops" with one task queue, made once per
// process on first use and never shut down. Callers block on it with run_blocking.

class OpsRuntime {
 public:
  virtual ~OpsRuntime() = default;

  // Queues a task; one of the workers runs it. Exceptions a task throws are its own affair.
  virtual void post(std::function<void()> task) = 0;

  // True when the calling thread is one of the runtime's workers.
  virtual bool on_worker_thread() const = 0;

  virtual std::size_t worker_count() const = 0;

  // Runs `work` on a worker and blocks the calling thread until it is done; returns its value or
  // rethrows its exception. Calling it from a worker would wait on itself: that throws
  // std::logic_error instead.
  template <class F>
  auto run_blocking(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    refuse_worker_thread();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    std::future<R> done = task->get_future();
    post([task] { (*task)(); });
    return done.get();
  }

 private:
  void refuse_worker_thread() const;
};

// The process's runtime. If it cannot be built the process ends with a message.
OpsRuntime& ops_runtime();

}  // namespace kovra::ops
