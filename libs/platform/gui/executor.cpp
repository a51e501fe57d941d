// The GUI thread's task queue with its waker, and the background pool with its timer.
#include "gui/executor.h"

#include "os/instance.h"

namespace platform::gui {

// Moves closures between threads: MainQueue collects them from any thread and runs them on the one
// that calls drain(), while BackgroundPool runs its own on workers and delayed ones on a separate
// timer thread. The pool's tasks, timers and stop flag share one mutex, with separate condition
// variables for workers and timer.
void MainQueue::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void MainQueue::post(std::function<void()> task) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake = wake_;
  }
  // Runs on a copy after the lock is released, so the waker may itself use the queue.
  if (wake) wake();
}

std::size_t MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole batch first means a task posted by a running task waits for the next drain.
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
  return batch.size();
}

BackgroundPool::BackgroundPool(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  timer_thread_ = std::thread([this] { time(); });
}

BackgroundPool::~BackgroundPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  timer_cv_.notify_all();
  for (auto& t : threads_) t.join();
  timer_thread_.join();
}

void BackgroundPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void BackgroundPool::after(std::chrono::nanoseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  timer_cv_.notify_one();
}

void BackgroundPool::work() {
  platform::os::set_current_thread_name("gui-arka-plan");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Stopping wins over queued work: tasks not yet started are dropped, and the destructor
      // waits only for running ones.
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void BackgroundPool::time() {
  platform::os::set_current_thread_name("gui-zamanlayici");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    const auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      timer_cv_.wait_until(lock, due);
      // Looks again from the top, since the wait also ends on shutdown or when an earlier timer
      // was added.
      continue;
    }
    auto task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace platform::gui
