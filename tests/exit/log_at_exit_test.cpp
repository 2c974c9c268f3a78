// A host whose log observer writes to a sink of its own, a static object made before the host's
// program-long recogniser wrapper, which calls cleanup() as exit destroys it. Every line logged
// before the sink is destroyed must reach it: the sink is destroyed right after the wrapper, and its
// pages are made inaccessible once it is, so an observer that writes to it later faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/exit_into_a_destroyed_engine.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/guarded_child.h"
#include "tests/support/patience.h"
#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/error.h"
#include "vornic/core/exit_rule.h"

namespace vornic {
namespace {

namespace vt = testing;

// The host's own log: what it holds is written out as it is destroyed.
struct Sink {
  std::mutex mutex;
  std::vector<std::string> lines;
  void write(std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  ~Sink() {
    for (const auto& line : lines) std::fprintf(stderr, "sink: %s\n", line.c_str());
  }
};

struct RecogniserWrapper {
  AsrManager recogniser;
  ~RecogniserWrapper() { recogniser.cleanup(); }
};

void throwExiting() { throw Error("Work failed: the process is exiting"); }

// Work exit waits for: it logs as it ends, cut by exit.
void startWorkThatLogsAsItEnds() {
  static std::atomic<bool> working{false};
  std::thread([] {
    const ExitRule::ModelWork work(throwExiting);
    working = true;
    try {
      for (;;) {
        work.step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } catch (const std::exception& e) {
      AppLogger("host", "Worker").info(std::string("work ended: ") + e.what());
    }
  }).detach();
  while (!working.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Before, exit handed the queued lines over before it waited for work, and a line logged on the
// exiting thread was only queued: the logging thread handed the lines over while exit went on to
// destroy the sink, and the observer wrote into it after (SIGSEGV), or the line was lost. The
// observer is slow (20 ms a line), as a host's that writes a file.
TEST(LogAtExitTest, LinesLoggedAsExitEndsWorkAndDestroysAWrapperReachTheHostsSinkFirst) {
  for (const bool working : {false, true}) {
    for (int run = 0; run < 20; ++run) {
      const std::string key = std::string(working ? "work ending, " : "") + "static sink, run " + std::to_string(run);
      const auto child = vt::runGuardedChild(
          key,
          [&]() -> std::string {
            ::alarm(static_cast<unsigned>(60 * vt::kSanitizerSlowdown));
            static vt::InPages<Sink> sink;
            AppLogger::setObserver(
                [](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  sink->write(message);
                });
            static RecogniserWrapper wrapper;
            if (working) startWorkThatLogsAsItEnds();
            std::exit(0);
          },
          std::chrono::seconds(90));
      ASSERT_TRUE(child.finished) << key << ": hung\n" << child.log;
      EXPECT_EQ(vt::describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
      for (const std::string line : {"sink: AsrManager resources cleaned up\n",
                                     working ? "sink: work ended: Work failed: the process is exiting\n" : ""})
        EXPECT_NE(child.log.find(line), std::string::npos) << key << "\n" << child.log;
    }
  }
}

}  // namespace
}  // namespace vornic
