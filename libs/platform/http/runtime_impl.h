// Inside of the runtime, for the HTTP and socket.io libraries only.
#pragma once

#include "http/runtime.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace platform::http {

// A move-only task. Small closures (the server's hand-over to a worker among them) live inside
// the task, so posting one allocates nothing.
class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F f) {
    if constexpr (sizeof(Of<F>) <= kInline && alignof(Of<F>) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<F>) {
      impl_ = new (&buf_) Of<F>(std::move(f));
      inline_ = true;
    } else {
      impl_ = new Of<F>(std::move(f));
    }
  }
  Task(Task&& other) noexcept { take(other); }
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~Task() { reset(); }
  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  static constexpr std::size_t kInline = 64;
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
    virtual Base* move_to(void* buffer) noexcept = 0;
  };
  template <class F>
  struct Of : Base {
    explicit Of(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    Base* move_to(void* buffer) noexcept override { return new (buffer) Of(std::move(f)); }
    F f;
  };
  void take(Task& other) noexcept {
    if (!other.impl_) return;
    if (other.inline_) {
      impl_ = other.impl_->move_to(&buf_);
      other.impl_->~Base();
    } else {
      impl_ = other.impl_;
    }
    inline_ = other.inline_;
    other.impl_ = nullptr;
  }
  void reset() noexcept {
    if (!impl_) return;
    if (inline_) {
      impl_->~Base();
    } else {
      delete impl_;
    }
    impl_ = nullptr;
  }
  alignas(std::max_align_t) unsigned char buf_[kInline];
  Base* impl_ = nullptr;
  bool inline_ = false;
};

// The handlers' thread pool. A thread without work sleeps on a futex of its own; sleeping threads
// are woken last-in first-out, so the most recently busy (cache-warm) thread runs the next task.
// At most one thread is being woken at a time: it wakes the next one itself when it finds more
// work queued, and busy threads take queued tasks before they sleep. A burst of posts therefore
// costs the posting thread one wake-up, not one per task, and no more threads wake than the
// queue keeps busy. No thread spins for work: handlers mostly wait on the database, and a
// spinning thread takes a processor from the database server that the waiting handler needs.
class WorkerPool {
 public:
  // `on_idle` (may be empty) runs on a thread that has waited `idle_after` for a task since its last.
  WorkerPool(std::size_t threads, std::string log_target, std::function<void()> on_idle = {},
             std::chrono::milliseconds idle_after = std::chrono::milliseconds(1000));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Task task);
  // Drops the tasks not yet started and joins the threads.
  void stop();

 private:
  struct Sleeper {
    std::atomic<std::uint32_t> signal{0};
    // Waits until woken; with `on_idle`, runs it once the wait has lasted `idle_after`, and then
    // answers true.
    bool wait(const std::function<void()>* on_idle, std::chrono::milliseconds idle_after) noexcept;
    void wake() noexcept;
  };
  // Tasks in arrival order, in one growing ring.
  class Queue {
   public:
    bool empty() const { return count_ == 0; }
    void push(Task task);
    Task pop();
    void clear();

   private:
    std::vector<Task> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };
  void run();

  std::string log_target_;
  std::function<void()> on_idle_;
  std::chrono::milliseconds idle_after_;
  std::mutex mutex_;
  Queue queue_;
  std::vector<Sleeper*> sleeping_;  // idle threads, the most recent last
  bool waking_ = false;             // a thread was woken and has not looked at the queue yet
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// An I/O context whose pending work can be dropped before it is destroyed.
class IoContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  // Destroys the handlers and coroutines still queued or waiting; the context stays usable for
  // the destructors this runs.
  void drop_pending() { shutdown(); }
};

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options);
  // The contexts hold each other's objects (a connection's coroutine on one holds the server
  // whose acceptor lives on the first): every context drops its pending work before any of them
  // is destroyed.
  ~Impl();

  // The I/O context of each I/O thread, one thread each, so that a connection's events never
  // wake another thread. The first also carries timers, acceptors and the raw handlers' work.
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  RuntimeOptions options;
  std::vector<std::unique_ptr<IoContext>> ios;
  boost::asio::io_context& io;
  std::vector<WorkGuard> io_work;
  std::atomic<std::size_t> next_io{0};
  WorkerPool workers;
  boost::asio::thread_pool blocking;
  std::vector<std::thread> io_threads;
  std::mutex mutex;
  bool started = false;
  bool stopped = false;

  // The I/O context for the next new connection, in turn: an accept asks for it and calls
  // connection_taken() once it has a connection, so that a try that finds none uses up no turn
  // (were tries counted, a connection that arrives alone would skip a context every time, and with
  // two, all would land on the same one).
  boost::asio::io_context& connection_io() { return *ios[next_io.load(std::memory_order_relaxed) % ios.size()]; }
  void connection_taken() { next_io.fetch_add(1, std::memory_order_relaxed); }

 private:
  static std::vector<std::unique_ptr<IoContext>> make_ios(std::size_t n);
};

// Runs `task`, logging what it throws instead of letting it end the thread.
void run_guarded(const std::string& log_target, const std::function<void()>& task) noexcept;

}  // namespace platform::http
