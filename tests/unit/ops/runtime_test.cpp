/*
 * Checks that concurrent first callers get the same runtime, and that its blocking calls run on
 * two named workers, carry results and exceptions back to the caller, and refuse to be nested on a
 * worker.
 */
#include "ops/runtime.h"

#include <pthread.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(OpsRuntime, IsBuiltOnceWithTwoNamedWorkers) {
  std::vector<kovra::ops::OpsRuntime*> seen(8);
  std::vector<std::thread> threads;
  // The vector keeps its size, so each thread writes its own slot and the joins make the reads
  // below need no lock.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &kovra::ops::ops_runtime(); });
  for (auto& t : threads) t.join();
  for (auto* r : seen) EXPECT_EQ(r, seen[0]);
  auto& runtime = kovra::ops::ops_runtime();
  EXPECT_EQ(runtime.worker_count(), 2u);

  // Two tasks that wait for each other can only finish when they run on two workers at once.
  std::set<std::string> names;
  std::mutex m;
  std::atomic<int> arrived{0};
  auto task = [&] {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(m);
      names.insert(name);
    }
    // Counted after the name is stored. With one worker the first task would spin here and the
    // test would hang.
    ++arrived;
    while (arrived < 2) std::this_thread::yield();
    return 1;
  };
  std::thread other([&] { runtime.run_blocking(task); });
  EXPECT_EQ(runtime.run_blocking(task), 1);
  other.join();
  EXPECT_EQ(names, std::set<std::string>{"kovra-ops"});
}

TEST(OpsRuntime, BlockingCallsCarryResultsAndErrorsAndRefuseWorkerThreads) {
  auto& runtime = kovra::ops::ops_runtime();
  EXPECT_EQ(runtime.run_blocking([] { return std::string("done"); }), "done");
  EXPECT_THROW(runtime.run_blocking([]() -> int { throw std::runtime_error("inner"); }), std::runtime_error);
  EXPECT_FALSE(runtime.on_worker_thread());
  // The refusal is caught on the worker and returns as an ordinary result.
  const bool refused = runtime.run_blocking([&runtime] {
    try {
      runtime.run_blocking([] {});
      return false;
    } catch (const std::logic_error&) {
      return true;
    }
  });
  EXPECT_TRUE(refused);
}

}  // namespace
