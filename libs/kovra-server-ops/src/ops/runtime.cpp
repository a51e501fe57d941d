// The operations runtime: its worker threads and their task queue.
#include "ops/runtime.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kovra::ops {

namespace {

thread_local bool t_is_ops_worker = false;

class QueueRuntime final : public OpsRuntime {
 public:
  explicit QueueRuntime(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { run(); });
      pthread_setname_np(threads_.back().native_handle(), "kovra-ops");
      threads_.back().detach();
    }
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  bool on_worker_thread() const override { return t_is_ops_worker; }
  std::size_t worker_count() const override { return threads_.size(); }

 private:
  void run() {
    t_is_ops_worker = true;
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        task();
      } catch (...) {
        // A task reports through its own channel; a stray exception must not end the worker.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace

void OpsRuntime::refuse_worker_thread() const {
  if (on_worker_thread()) {
    throw std::logic_error("a blocking operation was called on a thread of the operations runtime");
  }
}

OpsRuntime& ops_runtime() {
  // Built once, on first use, and never shut down: workers outlive every caller.
  static OpsRuntime* runtime = [] {
    try {
      return static_cast<OpsRuntime*>(new QueueRuntime(2));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the asynchronous runtime failed to start: %s\n", e.what());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }();
  return *runtime;
}

}  // namespace kovra::ops
