// The two executors of the GUI layer: a queue of tasks for the GUI thread, which wakes the run
// loop when something is posted, and a pool of background workers with a timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::gui {

class MainQueue {
 public:
  // `wake` is called after every post, from the posting thread.
  void set_waker(std::function<void()> wake);
  void post(std::function<void()> task);
  // Runs the tasks posted so far (not those they post themselves); answers how many ran.
  std::size_t drain();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> wake_;
};

class BackgroundPool {
 public:
  explicit BackgroundPool(std::size_t workers);
  ~BackgroundPool();  // ends the workers after the tasks they run; queued tasks are dropped
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  void post(std::function<void()> task);
  // Runs `task` on the timer thread once `delay` has passed.
  void after(std::chrono::nanoseconds delay, std::function<void()> task);

 private:
  void work();
  void time();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable timer_cv_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread timer_thread_;
};

}  // namespace platform::gui
