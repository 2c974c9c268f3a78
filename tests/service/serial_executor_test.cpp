/*
 * Checks that SerialExecutor runs jobs from many threads on a single thread, one at a time, and
 * returns each result or exception to its caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apps/quillo_ondrel/serial_executor.h"

namespace vornic::quillo {
namespace {

TEST(SerialExecutorTest, RunsEveryCallerOnOneThreadOneAtATime) {
  SerialExecutor executor;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      int r = executor.run([&] {
        // The increment yields the new count, so 2 means another job has not left yet.
        if (++inside > 1) ++overlaps;
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        // Widens the window in which a second job could overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
        return i * 10;
      });
      EXPECT_EQ(r, i * 10);
    });
  }
  // Destroying a jthread joins it, so the checks below see final values.
  callers.clear();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(SerialExecutorTest, PassesFailuresBackToTheCaller) {
  SerialExecutor executor;
  EXPECT_THROW(executor.run([]() -> int { throw std::runtime_error("recognition failed"); }), std::runtime_error);
  // The same executor must still work after a job threw.
  EXPECT_EQ(executor.run([] { return std::string("still running"); }), "still running");
}

}  // namespace
}  // namespace vornic::quillo
