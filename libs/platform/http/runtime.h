// The process's asynchronous runtime: I/O threads, a worker pool for handlers and a separate
// pool for blocking work, plus timers. Callers never see the networking library.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform::http {

class Runtime;

// A scheduled callback; cancel() prevents it from running if it has not started yet.
class Timer {
 public:
  Timer() = default;
  void cancel();
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Runtime;
  struct State;
  std::shared_ptr<State> state_;
};

struct RuntimeOptions {
  // Counts of 0 follow the processors that the process may use (its affinity mask and its cgroup's
  // CPU quota), not the machine's.
  std::size_t io_threads = 0;        // 0: one per processor; connections are spread over them
  std::size_t worker_threads = 0;    // 0: max(32, 4 per processor)
  std::size_t blocking_threads = 0;  // 0: one per processor
  // Log target of failures that escape a task (a task that throws is logged and dropped).
  std::string log_target = "kovra_server";
  // Runs on a worker thread that has waited `idle_after` for a task since it last ran one, once
  // for each such wait: where a thread gives back what it keeps for itself (the allocator's
  // per-thread cache), which a thread that waits on keeps for nothing. Must not throw.
  std::function<void()> on_thread_idle = {};
  std::chrono::milliseconds idle_after{1000};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the worker pool.
  void spawn(std::function<void()> task);
  // Runs `task` on the blocking pool.
  void spawn_blocking(std::function<void()> task);
  // Runs `task` on the worker pool after `delay`.
  Timer after(std::chrono::milliseconds delay, std::function<void()> task);

  // Starts the I/O threads (idempotent); returns at once.
  void start();
  // Stops everything and joins the threads. Tasks not yet run are dropped. Must not be called
  // from one of the runtime's own threads.
  void stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
