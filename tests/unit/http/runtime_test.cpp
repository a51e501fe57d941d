/*
 * Checks the thread pools and timers of http::Runtime by posting work to it and watching when, and
 * on which threads, it runs. Each test starts a runtime of its own, with the thread counts its
 * claim depends on. Tasks report back through promises, atomics or values under a mutex, and the
 * test waits for them with a long bound, so that a lost task ends in a failure instead of a hang.
 */
#include "http/runtime.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace http = platform::http;
using namespace std::chrono_literals;

TEST(Runtime, TimersWaitWithoutHoldingAThreadAndCanBeCancelled) {
  // One worker thread: if waiting timers held it, the later timers could not fire in time.
  http::Runtime rt(http::RuntimeOptions{1, 1, 1});
  rt.start();
  std::mutex m;
  std::vector<int> order;
  std::promise<void> done;
  auto start = std::chrono::steady_clock::now();
  http::Timer cancelled = rt.after(100ms, [&] {
    std::lock_guard lock(m);
    // -1 would show up in order if the cancelled timer fired, making the size 21.
    order.push_back(-1);
  });
  for (int i = 0; i < 20; ++i) {
    // Delays fall from 150 ms for i = 0 to 55 ms for i = 19, so the last timer set is the first
    // due. The returned Timer is dropped, which must not cancel it.
    rt.after(std::chrono::milliseconds(150 - i * 5), [&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
      if (order.size() == 20) done.set_value();
    });
  }
  EXPECT_TRUE(cancelled);
  cancelled.cancel();
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 145ms);
  EXPECT_LT(elapsed, 2050ms);  // held threads would need the sum of the delays, 2050 ms
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(m);
  ASSERT_EQ(order.size(), 20u);
  EXPECT_EQ(order.front(), 19);  // shortest delay first
  EXPECT_EQ(order.back(), 0);
}

TEST(Runtime, PoolsRunTasksAndSurviveAThrowingTask) {
  http::Runtime rt(http::RuntimeOptions{1, 2, 2});
  rt.start();
  std::promise<std::thread::id> worker, blocking;
  // Comes first, so the tasks behind it also show that the exception did not take the pool down.
  rt.spawn([] { throw std::runtime_error("task fault"); });
  rt.spawn([&] { worker.set_value(std::this_thread::get_id()); });
  rt.spawn_blocking([&] { blocking.set_value(std::this_thread::get_id()); });
  auto w = worker.get_future();
  auto b = blocking.get_future();
  ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  // A future gives its value only once, and the id is compared twice.
  auto worker_id = w.get();
  EXPECT_NE(worker_id, b.get());
  EXPECT_NE(worker_id, std::this_thread::get_id());
}

TEST(Runtime, StopDropsPendingTimers) {
  std::atomic<bool> ran{false};
  {
    http::Runtime rt(http::RuntimeOptions{1, 1, 1});
    rt.start();
    rt.after(10s, [&] { ran = true; });
    rt.stop();
    // A second stop() must do no harm.
    rt.stop();
  }
  EXPECT_FALSE(ran);
}

TEST(Runtime, TasksThatWaitEachHoldAThreadOfTheirOwn) {
  // Threads are woken one after the other; tasks that block must still all run at once.
  http::Runtime rt(http::RuntimeOptions{1, 8, 1});
  rt.start();
  // No task gets past the latch until all eight have arrived, so with fewer than eight threads
  // none would finish and the wait below would run out.
  std::latch all_running(8);
  std::promise<void> done;
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    rt.spawn([&] {
      all_running.arrive_and_wait();
      if (++finished == 8) done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Runtime, EveryTaskOfManyPostersRuns) {
  http::Runtime rt(http::RuntimeOptions{1, 4, 1});
  rt.start();
  constexpr int kPerPoster = 5000;
  std::atomic<int> ran{0};
  std::promise<void> done;
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPerPoster; ++i) {
        rt.spawn([&] {
          // ++ran gives each task a different number, so exactly one sees 20000 and done is set
          // once.
          if (++ran == 4 * kPerPoster) done.set_value();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, AWorkerThatWentIdleAfterWorkRunsTheIdleHookOnceOnItsOwnThread) {
  std::mutex m;
  std::condition_variable changed;
  std::set<std::thread::id> task_threads, hook_threads;
  int tasks = 0, hooks = 0;
  // Set when a hook runs without a task to match it. After one task the first hook sees hooks 0
  // and tasks 1, which is fine; a second one would see 1 and 1.
  bool hook_without_work = false;
  http::RuntimeOptions options{1, 3, 1};
  options.idle_after = 5ms;
  options.on_thread_idle = [&] {
    std::lock_guard lock(m);
    // Each run follows a task of its own: a thread that never worked, or waits on after its
    // hook, runs none.
    if (!task_threads.count(std::this_thread::get_id()) || hooks >= tasks) hook_without_work = true;
    hook_threads.insert(std::this_thread::get_id());
    ++hooks;
    changed.notify_all();
  };
  http::Runtime rt(options);
  rt.start();
  for (int round = 1; round <= 3; ++round) {
    rt.spawn([&] {
      std::lock_guard lock(m);
      task_threads.insert(std::this_thread::get_id());
      ++tasks;
    });
    std::unique_lock lock(m);
    // The next task is posted only after the hook of this round, so no two tasks share one idle
    // spell.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return hooks == round; }));
  }
  rt.stop();
  // Read without the lock, which relies on no hook running any more after stop().
  EXPECT_FALSE(hook_without_work);
  EXPECT_EQ(hooks, 3);
  for (const auto& id : hook_threads) EXPECT_TRUE(task_threads.count(id));
}
