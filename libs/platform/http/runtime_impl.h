// Inside of the runtime, for the HTTP and socket.io libraries only.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/runtime.h"

namespace platform::http {

// A move-only task.
class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F f) : impl_(std::make_unique<Of<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Of : Base {
    explicit Of(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// The handlers' thread pool. A thread without work sleeps on its own semaphore; sleeping threads
// are woken last-in first-out, one per task, so the most recently busy (cache-warm) thread runs
// the next task. No thread spins for work: handlers mostly wait on the database, and a spinning
// thread takes a processor from the database server that the waiting handler needs.
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::string log_target);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Task task);
  // Drops the tasks not yet started and joins the threads.
  void stop();

 private:
  struct Sleeper {
    std::binary_semaphore wake{0};
  };
  void run();

  std::string log_target_;
  std::mutex mutex_;
  std::deque<Task> queue_;
  std::vector<Sleeper*> sleeping_;  // idle threads, the most recent last
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options);

  // The I/O context of each I/O thread, one thread each, so that a connection's events never
  // wake another thread. The first also carries timers, acceptors and the raw handlers' work.
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  RuntimeOptions options;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  boost::asio::io_context& io;
  std::vector<WorkGuard> io_work;
  std::atomic<std::size_t> next_io{0};
  WorkerPool workers;
  boost::asio::thread_pool blocking;
  std::vector<std::thread> io_threads;
  std::mutex mutex;
  bool started = false;
  bool stopped = false;

  // The I/O context for the next new connection, in turn.
  boost::asio::io_context& connection_io() { return *ios[next_io.fetch_add(1, std::memory_order_relaxed) % ios.size()]; }

 private:
  static std::vector<std::unique_ptr<boost::asio::io_context>> make_ios(std::size_t n);
};

// Runs `task`, logging what it throws instead of letting it end the thread.
void run_guarded(const std::string& log_target, const std::function<void()>& task) noexcept;

}  // namespace platform::http
