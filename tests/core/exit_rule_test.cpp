// The toolkit's exit rule, with a stand-in engine whose work reads a static table that exit
// destroys: exit must wait for the work before the table goes, whichever thread calls it.
#include "vornic/core/exit_rule.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/guarded_child.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/owned_thread.h"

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
    // The lane reports to the host as it works (caller code): once the host holds its lock, it
    // waits in the host's log.
    auto log = testing::hostLog("lane");
    return [log] {
      static DestroyedAtExit* table = new DestroyedAtExit;
      thread_local LaneEngine* engine = new LaneEngine;
      engine->call(1, [&log] {
        for (int i = 0; i < 20; ++i) {
          ExitRule::callerCode([&log] { log("lane step"); });
          oneStep(*table);
        }
      });
    };
  });
}

// A thread back from caller code once exit went on without it goes on, and fails at its next step
// and at its next model call with the exiting error; work made inside caller code is waited for
// like any other. Exit's destructor says whether the thread came back and failed so: a thread
// ended where it stood would leave the status 0 all the same.
TEST(ExitRuleTest, CallerCodeLeftAfterExitWentOnFailsAtTheNextStep) {
  const auto child = testing::runGuardedChild("back from caller code", []() -> std::string {
    ExitRule::setWaits({std::chrono::milliseconds(100), std::chrono::seconds(60)});
    static DestroyedAtExit* table = new DestroyedAtExit;
    static std::atomic<int> stage{0};
    // Destroyed by exit, which has then gone on: lets the thread in caller code come back, and
    // waits for it to have failed.
    struct LetsTheThreadBack {
      ~LetsTheThreadBack() {
        stage = 2;
        for (int i = 0; i < 6000 && stage.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::fprintf(stderr, stage.load() == 3 ? "back, failed at its next step\n" : "never back\n");
      }
    };
    static LetsTheThreadBack letsTheThreadBack;
    std::thread([] {
      ExitRule::ModelWork work(throwExiting);
      {
        const ExitRule::CallerCode callerCode;
        stage = 1;
        while (stage.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      int failed = 0;
      try {
        ExitRule::failIfExitWentOn();
      } catch (const std::exception& e) {
        failed += std::string(e.what()) == "Processing failed: the process is exiting";
      }
      try {
        work.step();
      } catch (const std::exception& e) {
        failed += std::string(e.what()) == "Processing failed: the process is exiting";
      }
      if (failed != 2) {
        std::fprintf(stderr, "went on past its next step\n");
        std::_Exit(5);
      }
      stage = 3;
    }).detach();
    while (stage.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread([] {
      try {
        ExitRule::callerCode([] {
          for (;;) engineCall(*table);
        });
      } catch (const std::exception&) {
      }
    }).detach();
    std::exit(0);
  });
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << child.log;
  EXPECT_NE(child.log.find("back, failed at its next step"), std::string::npos) << child.log;
}

// A thread whose work exit waits for goes into caller code only after exit stopped waiting for
// such code (it waits there for the exiting thread): exit no longer waits for its work. Before,
// exit was not woken by it and waited for its whole bound (here an hour: the child hangs).
TEST(ExitRuleTest, WorkWhoseThreadGoesIntoCallerCodeLateIsNotWaitedFor) {
  const auto child = testing::runGuardedChild("late caller code", []() -> std::string {
    ExitRule::setWaits({std::chrono::milliseconds(100), std::chrono::hours(1)});
    static std::mutex* hostLock = new std::mutex;
    static std::atomic<bool> working{false};
    std::thread([] {
      ExitRule::ModelWork work(throwExiting);
      working = true;
      while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ExitRule::callerCode([] { std::lock_guard lock(*hostLock); });
    }).detach();
    while (!working.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    hostLock->lock();
    std::exit(0);
  }, std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  testing::expectEndedByExit("late caller code", child);
}

// A program-long thread (a static std::jthread, joined by exit) whose engine calls report progress
// to a quick callback that waits for nobody. Before, a worker that came back from the callback
// after exit began slept for ever, and the join hung the program. While in the callback: once main
// looks, the worker's next entry holds it there until exit has begun, so main cannot miss that
// moment.
TEST(ExitRuleTest, AThreadBackFromCallerCodeWhileExitWaitsGoesOnAndCanBeJoined) {
  const int runs = std::max(6, std::getenv("VORNIC_EXIT_RUNS") ? std::atoi(std::getenv("VORNIC_EXIT_RUNS")) : 0);
  for (const bool inTheCallback : {true, false}) {
    for (int run = 0; run < runs; ++run) {
      const std::string key = fmt::format("exit {} run {}", inTheCallback ? "while in the callback" : "at a moment", run);
      const auto child = testing::runGuardedChild(
          key,
          [&]() -> std::string {
            static std::atomic<bool> looking{false};
            static std::atomic<bool> observed{false};
            // The engine's progress callback, caller code.
            static const auto progress = [] {
              if (looking && !observed.exchange(true)) {
                while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            };
            static DestroyedAtExit* table = new DestroyedAtExit;
            static std::atomic<int> calls{0};
            static std::jthread worker([] {
              try {
                for (;;) {
                  ExitRule::ModelWork work(throwExiting);
                  ++calls;
                  for (int i = 0; i < 20; ++i) {
                    work.step();
                    ExitRule::callerCode(progress);
                    oneStep(*table);
                  }
                }
              } catch (const std::exception& e) {
                std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
              }
            });
            while (calls.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (inTheCallback) {
              looking = true;
              while (!observed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
              std::this_thread::sleep_for(std::chrono::microseconds(run * 7919 % 20000));
            }
            std::exit(0);
          },
          std::chrono::seconds(60));
      EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
      if (child.finished) testing::expectEndedByExit(key, child);
    }
  }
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

// Runs the bound probe as `how` says; its status, standard output and standard error.
struct ProbeRun {
  std::string status;
  std::string out;
  std::string err;
  std::string journal;
};
ProbeRun runBoundProbe(const std::string& how) {
  const testing::TempDir dir("exit-bound");
  const std::string out = (dir / "out").string(), err = (dir / "err").string(), journal = (dir / "journal").string();
  const std::string command =
      std::string(VORNIC_EXIT_BOUND_PROBE) + " " + how + " " + journal + " >" + out + " 2>" + err;
  const int status = std::system(command.c_str());
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {testing::describeWaitStatus(status), read(out), read(err), read(journal)};
}

// The program's own exit work (an exit handler that runs before a program-long object owning a
// thread is destroyed) takes longer than the bound. Before, the bound was timed from the moment
// exit began, the object's end found it run out, and the process ended before the journal the
// program left for exit to close was written out.
TEST(ExitRuleTest, TheProgramsOwnExitWorkIsNeverCutByTheBound) {
  // The child is the test program run again: it finds the journal's folder in its environment.
  std::optional<testing::TempDir> dir;
  std::optional<testing::ScopedEnv> named;
  if (!testing::inGuardedChild()) {
    dir.emplace("exit-own-work");
    named.emplace("VORNIC_EXIT_JOURNAL", (dir->path() / "journal").c_str());
  }
  const std::string journal = std::getenv("VORNIC_EXIT_JOURNAL");
  const auto child = testing::runGuardedChild("own exit work", [&]() -> std::string {
    ExitRule::setWaits({std::chrono::milliseconds(100), std::chrono::seconds(2)});
    static ExitRule::OwnedThread owned([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Registered after the object was made: runs before exit destroys it.
    std::atexit([] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    std::FILE* file = std::fopen(journal.c_str(), "w");
    std::fputs("journal entry", file);
    std::exit(0);
  }, std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  testing::expectEndedByExit("own exit work", child);
  std::ifstream in(journal);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "journal entry") << child.log;
}

// A program-long thread (a static std::jthread, joined by exit) whose caller code returns only
// after exit went on without it: it fails at its next step, unwinds, and the join returns. Before
// the last round the thread slept for ever once back and the join hung the program. A thread whose
// exit came second, which can neither return nor unwind, ends itself, and a join of it returns.
TEST(ExitRuleTest, AThreadExitWentOnWithoutUnwindsAndAJoinOfItReturns) {
  // Caller code past a short wait, past the default wait, and a second exit.
  for (const std::string how : {"back from caller code", "back from a slow callback", "second exit"}) {
    const auto child = testing::runGuardedChild(how, [&]() -> std::string {
      if (how != "back from a slow callback")
        ExitRule::setWaits({std::chrono::milliseconds(100), std::chrono::hours(1)});
      static const auto slow = ExitRule::waits().callerCodeWait + std::chrono::milliseconds(500);
      static std::atomic<bool> working{false};
      static const std::string way = how;
      static std::jthread worker([] {
        try {
          ExitRule::ModelWork work(throwExiting);
          working = true;
          while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (way == "second exit") std::exit(5);
          ExitRule::callerCode([] { std::this_thread::sleep_for(slow); });
          work.step();
          std::fprintf(stderr, "went on past its next step\n");
          std::_Exit(5);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
        }
      });
      while (!working.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::exit(0);
    }, std::chrono::seconds(60));
    ASSERT_TRUE(child.finished) << how << ": hung\n" << child.log;
    testing::expectEndedByExit(how, child);
    if (how != "second exit") {
      EXPECT_NE(child.log.find("exit probe worker 0"), std::string::npos) << how << "\n" << child.log;
    }
  }
}

// A thread of the program's own, back in the toolkit after exit went on or while exit still waits
// for it, unwinds with the exiting error like any failed call, and lets go of what its frames hold.
// Rows: a model step that goes on past exit's caller-code wait once exit has begun, then one quick
// progress callback (exit still waits for that work: its moment in caller code must not stop it);
// and a progress callback slower than that wait (exit went on without the work). Hosts: one that guards its engine with its own mutex and
// takes it in a program-long object's destructor to clean up; an std::async result kept in a list
// whose destructor waits for each; a worker writing its results to its own std::ofstream, a
// program-long std::jthread joined at exit. Before, the thread was ended where it stood: the two
// first hung (6 of 6 each), the file lost its buffered lines with status 0.
TEST(ExitRuleTest, AProgramsThreadBackInTheToolkitUnwindsAndLetsGoOfWhatItHolds) {
  std::optional<testing::TempDir> dir;
  std::optional<testing::ScopedEnv> named;
  if (!testing::inGuardedChild()) {
    dir.emplace("exit-unwinds");
    named.emplace("VORNIC_EXIT_RESULTS", dir->path().c_str());
  }
  const std::string folder = std::getenv("VORNIC_EXIT_RESULTS");
  const int runs = std::max(3, std::getenv("VORNIC_EXIT_RUNS") ? std::atoi(std::getenv("VORNIC_EXIT_RUNS")) : 0);
  struct Row {
    std::string key;
    std::string file;
    testing::StartedChild started;
  };
  std::vector<Row> rows;
  for (const std::string how : {"long step then a quick callback", "slow callback"}) {
    for (const std::string host : {"host mutex", "future", "file"}) {
      for (int run = 0; run < runs; ++run) {
        const std::string key = fmt::format("{}, {}, run {}", how, host, run);
        const std::string file = fmt::format("{}/results-{}-{}-{}", folder, how.size(), host.size(), run);
        testing::answerGuardedChild(key, [&]() -> std::string {
          static const std::string way = how, kind = host, path = file;
          static const auto longer = ExitRule::waits().callerCodeWait + std::chrono::milliseconds(500);
          // Counted, not a flag true for a moment: main cannot miss it.
          static std::atomic<int> reached{0};
          static DestroyedAtExit* table = new DestroyedAtExit;
          // The engine's progress callback, caller code: slow from its second call, once the
          // worker has a result to keep (a thread back from it fails at once).
          static std::atomic<int> callbacks{0};
          static const auto progress = [] {
            if (way == "slow callback" && callbacks++ > 0) {
              ++reached;
              std::this_thread::sleep_for(longer);
            }
          };
          // The engine's call: steps that report progress; with a long step when asked, which
          // exit always finds under way, however late main exits.
          static const auto engineCall = [](const std::function<void(int)>& result) {
            ExitRule::ModelWork work(throwExiting);
            for (int i = 0;; ++i) {
              work.step();
              if (i == 3 && way == "long step then a quick callback") {
                ++reached;
                while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(longer);
              }
              ExitRule::callerCode(progress);
              oneStep(*table);
              result(i);
            }
          };
          if (kind == "host mutex") {
            struct Host {
              std::mutex mutex;
              ~Host() {
                std::lock_guard lock(mutex);
                std::fprintf(stderr, "host cleaned up\n");
              }
            };
            static Host hostObject;
            std::thread([] {
              std::lock_guard lock(hostObject.mutex);
              try {
                engineCall([](int) {});
              } catch (const std::exception& e) {
                std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
              }
            }).detach();
          } else if (kind == "future") {
            struct Results {
              std::vector<std::future<void>> futures;
              ~Results() {
                for (auto& f : futures) {
                  try {
                    f.get();
                  } catch (const std::exception& e) {
                    std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
                  }
                }
                std::fprintf(stderr, "every result in\n");
              }
            };
            static Results results;
            results.futures.push_back(std::async(std::launch::async, [] { engineCall([](int) {}); }));
          } else {
            static std::jthread worker([] {
              std::ofstream out(path);
              try {
                engineCall([&out](int i) { out << "result " << i << "\n"; });
              } catch (const std::exception& e) {
                out << "failed: " << e.what() << "\n";
              }
            });
          }
          while (reached.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::exit(0);
        });
        if (!testing::inGuardedChild()) {
          testing::ChildOptions options;
          options.limit = std::chrono::seconds(60);
          rows.push_back({key, file, testing::startGuardedChild(key, options)});
        }
      }
    }
  }
  for (Row& row : rows) {
    const testing::GuardedChild child = row.started.wait();
    EXPECT_TRUE(child.finished) << row.key << ": hung\n" << child.log;
    if (!child.finished) continue;
    testing::expectEndedByExit(row.key, child);
    if (row.key.find("host mutex") != std::string::npos) {
      EXPECT_NE(child.log.find("host cleaned up"), std::string::npos) << row.key << "\n" << child.log;
    }
    if (row.key.find("future") != std::string::npos) {
      EXPECT_NE(child.log.find("every result in"), std::string::npos) << row.key << "\n" << child.log;
    }
    if (row.key.find("file") != std::string::npos) {
      std::ifstream in(row.file);
      const std::string written(std::istreambuf_iterator<char>(in), {});
      EXPECT_NE(written.find("result 0\n"), std::string::npos) << row.key << ": " << written;
      EXPECT_NE(written.find("failed: Processing failed: the process is exiting\n"), std::string::npos)
          << row.key << ": " << written << "\n" << child.log;
    }
  }
}

// A thread in caller code that holds no work (an observer waiting for the lock the exiting thread
// holds): exit does not wait for it at all. Before, exit waited the whole caller-code wait for it
// (here an hour: the child hangs).
TEST(ExitRuleTest, ExitDoesNotWaitForCallerCodeOfAThreadWithoutWork) {
  const auto child = testing::runGuardedChild("caller code without work", []() -> std::string {
    ExitRule::setWaits({std::chrono::hours(1), std::chrono::hours(1)});
    static std::mutex* hostLock = new std::mutex;
    static std::atomic<bool> waiting{false};
    hostLock->lock();
    std::thread([] {
      ExitRule::callerCode([] {
        waiting = true;
        std::lock_guard lock(*hostLock);
      });
    }).detach();
    while (!waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
  }, std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  testing::expectEndedByExit("caller code without work", child);
}

// A child forked while an object owning a thread lives: the thread stayed in the parent, and the
// child's exit does not wait for it. Before, the child's exit waited the whole bound (an hour).
TEST(ExitRuleTest, AForkedChildsExitDoesNotWaitForItsParentsThreads) {
  const auto child = testing::runGuardedChild("forked", []() -> std::string {
    ExitRule::setWaits({std::chrono::milliseconds(100), std::chrono::hours(1)});
    static ExitRule::OwnedThread owned([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const pid_t pid = ::fork();
    if (pid == 0) std::exit(4);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return testing::describeWaitStatus(status);
  }, std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  EXPECT_EQ(child.report, "exit status 4") << child.log;
}

// Work that never ends holds exit for its whole bound only: then the process ends with exit's
// status, after one line naming that work, and what can still be written out is.
TEST(ExitRuleTest, ExitThatRunsOutOfTimeEndsTheProcessWithItsStatus) {
  struct Case {
    std::string how;
    std::string status;
  };
  for (const Case& c : {Case{"return", "exit status 7"}, Case{"exit", "exit status 3"}}) {
    const ProbeRun run = runBoundProbe(c.how);
    EXPECT_EQ(run.status, c.status) << c.how << "\n" << run.err;
    EXPECT_EQ(run.out, "buffered output") << c.how;
    // Before, only standard output and standard error were written out.
    EXPECT_EQ(run.journal, "journal entry") << c.how;
    EXPECT_NE(run.err.find("Vornic: exit waited 1 s for model work (Stuck work failed) on thread "), std::string::npos)
        << c.how << "\n" << run.err;
    EXPECT_NE(run.err.find("the process ends now with status " + c.status.substr(12)), std::string::npos)
        << c.how << "\n" << run.err;
  }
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
