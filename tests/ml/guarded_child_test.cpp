// The guarded child helper (tests/support/guarded_child.h) as the exit tests rely on it.
#include "tests/support/guarded_child.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/runtime_threads.h"
#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

// A child forked from the starter ran every model call on main on one thread, where a fresh
// start runs them with the default count: no exit test had main run a team of its own.
TEST(GuardedChildTest, AChildOfTheStarterRunsModelsAsAFreshStartDoes) {
  testing::answerGuardedChild("thread counts", [] {
    const testing::TempDir dir;
    return testing::describeRuntimeThreadCounts(dir / "Tiny.mlmodelc");
  });
  const testing::GuardedChild forked = testing::startGuardedChild("thread counts").wait();
  testing::GuardedChild fresh;
  {
    const testing::ScopedEnv freshStart("VORNIC_GUARDED_FRESH", "1");
    fresh = testing::startGuardedChild("thread counts").wait();
  }
  ASSERT_TRUE(forked.finished) << forked.log;
  ASSERT_TRUE(fresh.finished) << fresh.log;
  EXPECT_EQ(forked.report, fresh.report);
  EXPECT_EQ(fresh.report.rfind("before a load: this thread ", 0), 0u) << fresh.report;
}

}  // namespace
}  // namespace vornic
