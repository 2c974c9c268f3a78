// The toolkit's exit rule, with a stand-in engine whose work reads a static table that exit
// destroys: exit must wait for the work before the table goes, whichever thread calls it.
#include "vornic/core/exit_rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/guarded_child.h"
#include "vornic/core/app_logger.h"

namespace vornic {
namespace {

[[noreturn]] void throwExiting() { throw std::runtime_error("Processing failed: the process is exiting"); }

// Destroyed by exit, as the runtime's own objects are: work that reads it afterwards aborts.
struct DestroyedAtExit {
  std::atomic<bool> alive{true};
  ~DestroyedAtExit() { alive = false; }
  void read() const {
    if (!alive.load()) {
      std::fprintf(stderr, "read after exit destroyed it\n");
      std::abort();
    }
  }
};

// A step of a stand-in engine: a millisecond of work that reads the table throughout.
void oneStep(const DestroyedAtExit& table) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < end) table.read();
}

// A call of the stand-in engine: twenty steps.
void engineCall(const DestroyedAtExit& table) {
  ExitRule::ModelWork work(throwExiting);
  for (int i = 0; i < 20; ++i) {
    work.step();
    oneStep(table);
  }
}

TEST(ExitRuleTest, ExitWaitsForWorkUnderWayWhicheverThreadCallsIt) {
  testing::expectCleanExitWhileWorking("stand-in engine", [] {
    // Made after the rule's handler was first registered, as the runtime makes its objects as a
    // model first loads: the handler registered again must still run before it goes.
    static DestroyedAtExit* table = nullptr;
    {
      ExitRule::ModelWork first(throwExiting);
    }
    static DestroyedAtExit lateTable;
    ExitRule::runtimeGrew();
    table = &lateTable;
    return [] { engineCall(*table); };
  });
}

// A stand-in for an engine with a thread of its own: each call hands its steps to the worker
// and waits for them.
class LaneEngine {
 public:
  LaneEngine() {
    std::thread([this] { loop(); }).detach();
  }
  // Runs `steps` steps on the worker; `inside` is called on the worker as the first runs.
  void call(int steps, const std::function<void()>& inside) {
    ExitRule::ModelWork work(throwExiting);
    std::unique_lock lock(mutex_);
    job_ = {ExitRule::currentWork(), steps, &inside, false};
    wake_.notify_all();
    done_.wait(lock, [&] { return job_.finished; });
  }

 private:
  struct Job {
    uint64_t caller = 0;
    int steps = 0;
    const std::function<void()>* inside = nullptr;
    bool finished = true;
  };
  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !job_.finished && job_.steps > 0; });
        job = job_;
      }
      {
        ExitRule::Serving serving(job.caller);
        (*job.inside)();
        for (int i = 0; i < job.steps; ++i) oneStep(table_);
      }
      std::lock_guard lock(mutex_);
      job_.finished = true;
      job_.steps = 0;
      done_.notify_all();
    }
  }
  DestroyedAtExit table_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Job job_;
};

// Exit called from a toolkit thread while it serves a caller (as a log observer would from a
// synthesis lane) must wait neither for itself nor for that caller, which waits for it; and
// exit's work is done once however many times its handler runs.
TEST(ExitRuleTest, ExitFromAThreadServingACallerEndsWithoutWaitingForIt) {
  for (const bool handlerRegisteredAgain : {false, true}) {
    const std::string key = handlerRegisteredAgain ? "handler registered again" : "handler registered once";
    const auto child = testing::runGuardedChild(
        key,
        [&]() -> std::string {
          static std::atomic<int> hookRuns{0};
          ExitRule::onExit([] {
            if (++hookRuns > 1) std::fprintf(stderr, "exit's work done twice\n"), std::_Exit(4);
          });
          auto* engine = new LaneEngine;
          engine->call(1, [] {});
          if (handlerRegisteredAgain)
            for (int i = 0; i < 5; ++i) ExitRule::runtimeGrew();
          engine->call(5, [] { std::exit(0); });
          return "the call returned";
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(child.finished) << key << ": hung\n" << child.log;
    EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
  }
}

TEST(ExitRuleTest, NoWorkStartsOnceExitHasBegunAndWorkUnderWayEndsAtItsNextStep) {
  const auto child = testing::runGuardedChild("begun", []() -> std::string {
    std::string report;
    ExitRule::ModelWork work(throwExiting);
    work.step();
    // An exit handler of the program's own, run before the rule's: it finds work still allowed
    // and calls the rule as an engine's exit step would.
    std::thread([] { ExitRule::runAtExit(); }).detach();
    while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
      work.step();
      report += "step went on; ";
    } catch (const std::exception& e) {
      report += std::string("step: ") + e.what() + "; ";
    }
    try {
      ExitRule::ModelWork later(throwExiting);
      report += "new work started";
    } catch (const std::exception& e) {
      report += std::string("new work: ") + e.what();
    }
    return report;
  });
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(child.report,
            "step: Processing failed: the process is exiting; new work: Processing failed: the process is exiting");
}

// A stand-in for the model runtime, which builds objects of its own the first time work needs
// them, during a load that is still running: registered after the rule's handler, they are
// destroyed first by an exit that does not run the rule before anything else.
const DestroyedAtExit& runtimeTable() {
  static DestroyedAtExit table;
  return table;
}

void firstWorkCall() {
  ExitRule::ModelWork work(throwExiting);
  for (int i = 0; i < 20; ++i) {
    work.step();
    oneStep(runtimeTable());
  }
}

// Before: exit from a thread that never ran work destroyed the runtime's table while the first
// calls still read it (the handler had been registered before the table was built).
TEST(ExitRuleTest, ExitWaitsForWorkWhoseObjectsWereBuiltAfterTheRuleFirstRan) {
  testing::expectCleanExitWhileWorking("first work", [] { return std::function<void()>(firstWorkCall); });
}

// Before: main's return after its call failed ran the exit handlers beside the signal thread's
// exit, and the program ended with main's status, or crashed.
TEST(ExitRuleTest, ASecondExitWaitsForTheFirstToEndTheProcess) {
  testing::expectCtrlCEndsWithItsStatus("stand-in engine", [] {
    static DestroyedAtExit* table = new DestroyedAtExit;
    return [] { engineCall(*table); };
  });
}

// Before: a lane waiting in the host's log observer for the lock the exiting thread held kept
// exit waiting for ever.
TEST(ExitRuleTest, ExitDoesNotWaitForAThreadInCallerCode) {
  testing::expectCleanExitFromAHostHoldingItsLock("stand-in engine with a lane", [] {
    return [] {
      static AppLogger* logger = new AppLogger("StandIn");
      static DestroyedAtExit* table = new DestroyedAtExit;
      thread_local LaneEngine* engine = new LaneEngine;
      logger->info("call");
      // The lane logs as it works: once the host holds its lock, it waits in the observer.
      engine->call(1, [] {
        for (int i = 0; i < 20; ++i) {
          logger->info("lane step");
          oneStep(*table);
        }
      });
    };
  });
}

// A thread back from caller code once exit began goes no further, and work made inside caller
// code is waited for like any other.
TEST(ExitRuleTest, CallerCodeLeftAfterExitBeganGoesNoFurther) {
  const auto child = testing::runGuardedChild("back from caller code", []() -> std::string {
    static DestroyedAtExit* table = new DestroyedAtExit;
    static std::atomic<int> stage{0};
    std::thread([] {
      ExitRule::ModelWork work(throwExiting);
      {
        const ExitRule::CallerCode callerCode;
        stage = 1;
        while (stage.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Back in the toolkit, exit having begun: this must never run.
      }
      std::fprintf(stderr, "went on after caller code\n");
      std::_Exit(5);
    }).detach();
    while (stage.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread([] {
      // Waits for exit to have begun, then leaves caller code.
      while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stage = 2;
    }).detach();
    std::thread([] {
      try {
        ExitRule::callerCode([] { engineCall(*table); });
      } catch (const std::exception&) {
      }
    }).detach();
    std::exit(0);
  });
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << child.log;
}

// Exit's own thread runs caller code as exit destroys the program's objects (a stream that lives
// for the program ends, and its termination handler runs): it must go on to end the process.
// Before, it slept in there for ever once back from the caller's code.
TEST(ExitRuleTest, TheExitingThreadGoesOnPastCallerCodeRunAsExitDestroysObjects) {
  const auto child = testing::runGuardedChild("exiting thread", []() -> std::string {
    struct RunsCallerCodeWhenDestroyed {
      ~RunsCallerCodeWhenDestroyed() {
        ExitRule::callerCode([] {});
      }
    };
    static RunsCallerCodeWhenDestroyed lastsForTheProgram;
    std::thread([] {
      ExitRule::ModelWork work(throwExiting);
      // As a log observer on a toolkit thread calls exit.
      ExitRule::callerCode([] { std::exit(0); });
    }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }, std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << child.log;
}

// glibc runs none of the main thread's thread-local destructors on pthread_exit: no exit step
// runs then, work goes on, and the process ends with the last thread, with nothing at work.
TEST(ExitRuleTest, PthreadExitOfMainLeavesTheWorkToFinish) {
  // Not inside the children's usual frame, whose catch-all would stop pthread_exit's unwinding.
  if (testing::inGuardedChild()) {
    static DestroyedAtExit* table = new DestroyedAtExit;
    std::thread([] {
      for (int i = 0; i < 20; ++i) engineCall(*table);
      std::fprintf(stderr, "all calls done\n");
    }).detach();
    pthread_exit(nullptr);
  }
  const auto child =
      testing::startGuardedChild("pthread_exit", {.environment = {"GTEST_CATCH_EXCEPTIONS=0"}}).wait(std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << child.log;
  EXPECT_NE(child.log.find("all calls done"), std::string::npos) << child.log;
}

void returnsWithoutThrowing() {}

// An engine's exiting error that fails to throw still fails the work, with the core's own error.
TEST(ExitRuleTest, AnExitingErrorThatReturnsFailsTheWorkWithTheCoresError) {
  const auto child = testing::runGuardedChild("returns", []() -> std::string {
    ExitRule::ModelWork work(returnsWithoutThrowing);
    std::thread([] { ExitRule::runAtExit(); }).detach();
    while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string report;
    try {
      work.step();
    } catch (const ExitRule::ExitingError& e) {
      report += std::string("step: ") + e.what() + "; ";
    }
    try {
      ExitRule::ModelWork later(returnsWithoutThrowing);
    } catch (const ExitRule::ExitingError& e) {
      report += std::string("new work: ") + e.what();
    }
    return report;
  });
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(child.report,
            "step: Model work failed: the process is exiting; new work: Model work failed: the process is exiting");
}

}  // namespace
}  // namespace vornic
