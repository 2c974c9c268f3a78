// The guarded child helper (tests/support/guarded_child.h) as the exit tests rely on it.
#include "tests/support/guarded_child.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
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

// A starter that never got to where it forks children (here the loader waits for ever on the
// library it is given to preload) hung the test program for good.
TEST(GuardedChildTest, AStarterThatNeverGetsReadyFailsItsChildAtTheLimit) {
  const testing::TempDir dir;
  const std::string neverOpens = (dir / "never-opens").string();
  ASSERT_EQ(::mkfifo(neverOpens.c_str(), 0600), 0);
  testing::ChildOptions options;
  options.environment = {"LD_PRELOAD=" + neverOpens};
  options.limit = std::chrono::seconds(2);
  const testing::GuardedChild child = testing::startGuardedChild("never", options).wait();
  EXPECT_FALSE(child.finished);
  // Started afresh instead, the child itself hangs there, and is killed at the same limit.
  if (std::getenv("VORNIC_GUARDED_FRESH") == nullptr) {
    EXPECT_NE(child.log.find("starter"), std::string::npos) << child.log;
  }
}

}  // namespace
}  // namespace vornic
