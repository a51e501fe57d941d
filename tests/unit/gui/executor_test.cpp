/*
 * Timers on a background pool post work to a main queue, whose waker signals the test thread; that
 * thread then drains the queue and checks order and count.
 */
#include "gui/executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace gui = platform::gui;
using namespace std::chrono_literals;

TEST(GuiExecutor, TimersFireInDeadlineOrderAndWakeTheMainQueue) {
  gui::MainQueue main;
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;
  main.set_waker([&] {
    std::lock_guard lock(m);
    ++wakes;
    cv.notify_all();
  });
  std::vector<int> order;
  {
    gui::BackgroundPool pool(2);
    // The longer delay is registered first, so {1, 2} can only come from the deadlines.
    pool.after(120ms, [&] { main.post([&] { order.push_back(2); }); });
    pool.after(20ms, [&] { main.post([&] { order.push_back(1); }); });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return wakes == 2; }));
  }
  EXPECT_EQ(main.drain(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(GuiExecutor, DrainRunsOnlyWhatWasPostedBefore) {
  gui::MainQueue main;
  int runs = 0;
  main.post([&] {
    ++runs;
    main.post([&] { ++runs; });
  });
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_EQ(runs, 1);
  // The nested post waited for this second drain; a drain that ran it at once could go on without
  // end.
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_EQ(runs, 2);
}
