// The runtime's I/O threads, its worker pool (a queue and sleeping workers), the blocking pool and
// timers, started and stopped together.
#include "http/runtime.h"

#include "http/raw.h"
#include "http/runtime_impl.h"
#include "log/log.h"
#include "os/resources.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace platform::http {

namespace asio = boost::asio;

namespace {

std::size_t processors() { return platform::os::usable_processors(); }

std::size_t or_default(std::size_t value, std::size_t fallback) { return value == 0 ? fallback : value; }

}  // namespace

// Tasks from spawn(), spawn_blocking() and after() all pass through here. WorkerPool::run()
// catches nothing itself, so an exception that left a task there would terminate the process.
void run_guarded(const std::string& log_target, const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(log_target, std::string("task failed: ") + e.what());
  } catch (...) {
    log::error(log_target, "task failed: unknown exception");
  }
}

std::vector<std::unique_ptr<IoContext>> Runtime::Impl::make_ios(std::size_t n) {
  std::vector<std::unique_ptr<IoContext>> out;
  // The argument tells asio that a single thread runs each context, which is how start() sets them
  // up. Contexts cannot be moved, hence the pointers.
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<IoContext>(1));
  return out;
}

// ---- worker pool ----

bool WorkerPool::Sleeper::wait(const std::function<void()>* on_idle, std::chrono::milliseconds idle_after) noexcept {
  bool ran = false;
  const auto deadline = std::chrono::steady_clock::now() + idle_after;
  // The exchange consumes the wake-up, and the loop absorbs spurious returns. The futex call
  // sleeps only while the signal is still 0, so a wake() that lands between the exchange and the
  // call is not lost.
  while (signal.exchange(0, std::memory_order_acquire) == 0) {
    if (!on_idle) {
      ::syscall(SYS_futex, &signal, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      continue;
    }
    // Measured anew against a fixed deadline, so early returns do not lengthen the idle period.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      (*on_idle)();
      // With the callback cleared, the following rounds wait without a time limit and it cannot
      // run twice in one wait. A wake-up that arrived while it ran is still in `signal`.
      on_idle = nullptr;
      ran = true;
      continue;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Splits the rest into whole seconds and nanoseconds: 1500000000 ns becomes 1 s and 500000000
    // ns.
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::syscall(SYS_futex, &signal, FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0);
  }
  return ran;
}

void WorkerPool::Sleeper::wake() noexcept {
  // The signal is stored before the futex wake, so the woken thread finds it set when it checks
  // again.
  signal.store(1, std::memory_order_release);
  ::syscall(SYS_futex, &signal, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WorkerPool::Queue::push(Task task) {
  // Also true for the first push, when both are 0, so the ring has a size before the modulo below.
  // Growing unrolls it: with 16 tasks and the head at 5, slot 5 moves to 0 and slot 4 to 15, and
  // the new task goes to 16.
  if (count_ == ring_.size()) {
    std::vector<Task> bigger(std::max<std::size_t>(16, ring_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(task);
  ++count_;
}

Task WorkerPool::Queue::pop() {
  // The queue must not be empty; run() checks that under the same lock.
  Task task = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return task;
}

void WorkerPool::Queue::clear() {
  ring_.clear();
  head_ = 0;
  count_ = 0;
}

WorkerPool::WorkerPool(std::size_t threads, std::string log_target, std::function<void()> on_idle,
                       std::chrono::milliseconds idle_after)
    : log_target_(std::move(log_target)), on_idle_(std::move(on_idle)), idle_after_(idle_after) {
  // The workers start with the pool, so tasks given to spawn() run even before Runtime::start().
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(Task task) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push(std::move(task));
    // With no thread asleep, or one already on its way, the task just waits in the queue: a worker
    // looks there again before it sleeps.
    if (!waking_ && !sleeping_.empty()) {
      wake = sleeping_.back();
      sleeping_.pop_back();
      waking_ = true;
    }
  }
  // Done after the lock is released, so the woken thread does not run straight into a held mutex.
  if (wake) wake->wake();
}

void WorkerPool::run() {
  // Lives on this thread's stack. Whoever wakes the thread first takes the pointer off
  // `sleeping_`, so none is left there when run() returns.
  Sleeper self;
  bool woken = false;
  // Whether a task ran since the thread last went idle: only then is there something to give back.
  bool worked = false;
  for (;;) {
    Task task;
    Sleeper* next = nullptr;
    {
      std::unique_lock lock(mutex_);
      // From here another thread may be woken. If three tasks arrive while all sleep, only the
      // first post wakes a thread; that one takes a task and wakes a second, which does the same
      // for a third.
      if (woken) {
        waking_ = false;
        woken = false;
      }
      if (stopping_) return;
      if (queue_.empty()) {
        // Joining the sleepers under the lock that saw the queue empty leaves no gap: a later
        // post() finds this thread in the list.
        sleeping_.push_back(&self);
        lock.unlock();
        if (self.wait(worked && on_idle_ ? &on_idle_ : nullptr, idle_after_)) worked = false;
        woken = true;
        continue;
      }
      task = queue_.pop();
      // More work than this thread can take at once: wake one more, who does the same.
      if (!queue_.empty() && !waking_ && !sleeping_.empty()) {
        next = sleeping_.back();
        sleeping_.pop_back();
        waking_ = true;
      }
    }
    // Woken before this thread's own task runs, since that task may take long and the queued ones
    // should not wait for it.
    if (next) next->wake();
    task();
    worked = true;
  }
}

void WorkerPool::stop() {
  std::vector<Sleeper*> sleepers;
  {
    std::lock_guard lock(mutex_);
    // A repeated call, such as the destructor's after an explicit stop(), has nothing left to
    // join.
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    sleepers.swap(sleeping_);
  }
  for (Sleeper* s : sleepers) s->wake();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // The leftover tasks are destroyed after the lock is released, because destroying a closure can
  // run code that calls post(), which takes the same mutex.
  Queue dropped;
  {
    std::lock_guard lock(mutex_);
    std::swap(dropped, queue_);
  }
}

// ---- runtime ----

Runtime::Impl::Impl(const RuntimeOptions& opts)
    : options(opts),
      ios(make_ios(or_default(opts.io_threads, processors()))),
      io(*ios.front()),
      workers(or_default(opts.worker_threads, std::max<std::size_t>(32, 4 * processors())), opts.log_target,
              opts.on_thread_idle, opts.idle_after),
      blocking(or_default(opts.blocking_threads, processors())) {
  // Replaces a 0 with the number of contexts really created.
  options.io_threads = ios.size();
}

Runtime::Impl::~Impl() {
  for (auto& context : ios) context->drop_pending();
}

// Shared by the Timer handle, the pending wait and the queued worker task, so dropping the handle
// does not cancel the timer. The strand keeps the wait and a cancel() from another thread off the
// timer object at the same time.
struct Timer::State {
  explicit State(asio::io_context& io) : timer(asio::make_strand(io)) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
  std::function<void()> task;
};

void Timer::cancel() {
  if (!state_) return;
  // The flag covers a timer that has already expired and whose task is queued on the workers,
  // where cancelling the asio timer has no effect any more.
  state_->cancelled = true;
  // The timer object belongs to its strand; cancel it there so the wait ends promptly.
  asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
  impl_->workers.post(
      Task([target = &impl_->options.log_target, task = std::move(task)] { run_guarded(*target, task); }));
}

void Runtime::spawn_blocking(std::function<void()> task) {
  asio::post(impl_->blocking,
             [target = &impl_->options.log_target, task = std::move(task)] { run_guarded(*target, task); });
}

Timer Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  Timer handle;
  handle.state_ = std::make_shared<Timer::State>(impl_->io);
  auto& state = *handle.state_;
  state.task = std::move(task);
  // The delay counts from this call, but the wait completes on the first I/O context, so nothing
  // fires before start() has run.
  state.timer.expires_after(delay);
  Impl* impl = impl_.get();
  state.timer.async_wait([s = handle.state_, impl](const boost::system::error_code& ec) {
    if (ec || s->cancelled) {
      // Releases what the task captured, even if the caller keeps the handle.
      s->task = nullptr;
      return;
    }
    impl->workers.post(Task([s, impl] {
      // Moved out so that the closure dies with this run and not with the handle. The flag is
      // checked again because cancel() may have come while the task was queued.
      std::function<void()> task = std::move(s->task);
      s->task = nullptr;
      if (!s->cancelled && task) run_guarded(impl->options.log_target, task);
    }));
  });
  return handle;
}

void Runtime::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  // Without these guards run() would return at once on a context that has no work yet.
  for (auto& io : impl_->ios) impl_->io_work.emplace_back(io->get_executor());
  for (auto& io_ptr : impl_->ios) {
    impl_->io_threads.emplace_back([impl = impl_.get(), io = io_ptr.get()] {
      // An exception from a handler leaves run(), which may simply be called again; a normal
      // return means the context was stopped.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::error(impl->options.log_target, std::string("I/O handler failed: ") + e.what());
        } catch (...) {
          log::error(impl->options.log_target, "I/O handler failed: unknown exception");
        }
      }
    });
  }
}

void Runtime::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // The I/O threads end first, so their handlers post nothing more to the workers. The blocking
  // pool comes last because a running worker task may still hand it work; what a blocking task
  // spawns by then is dropped by post().
  impl_->io_work.clear();
  for (auto& io : impl_->ios) io->stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  impl_->workers.stop();
  // Abandons the blocking tasks that have not begun; join() then waits for the running ones.
  impl_->blocking.stop();
  impl_->blocking.join();
}

asio::io_context& io_context(Runtime& runtime) { return runtime.impl().io; }

// The runtime keeps ownership, so the pointers are valid only while it exists.
std::vector<asio::io_context*> io_contexts(Runtime& runtime) {
  std::vector<asio::io_context*> out;
  for (auto& io : runtime.impl().ios) out.push_back(io.get());
  return out;
}

}  // namespace platform::http
