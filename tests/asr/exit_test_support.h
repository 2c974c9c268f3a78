#pragma once
// Fixture folders for the recognisers' exit tests. Each child of such a test is the test
// program started afresh, and ends by exit(0), which leaves nothing to remove what it made;
// so the test writes the folder once and its children find it through the environment.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/exit_from_inside_work.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/guarded_child.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/app_logger.h"

namespace vornic::asrtest {

class ExitFixtureFolder {
 public:
  // In the test: a new folder that `write` fills. In one of its children: that folder.
  explicit ExitFixtureFolder(const std::function<void(const std::filesystem::path&)>& write) {
    if (testing::inGuardedChild()) {
      const char* inherited = std::getenv(kVariable);
      path_ = inherited ? inherited : "";
      return;
    }
    folder_.emplace("vornic-exit-fixtures");
    path_ = folder_->path();
    write(path_);
    environment_.emplace(kVariable, path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static constexpr const char* kVariable = "VORNIC_EXIT_TEST_FIXTURES";
  std::optional<testing::TempDir> folder_;
  std::optional<testing::ScopedEnv> environment_;
  std::filesystem::path path_;
};

// A log observer that ends the process, from the logger's thread, on the first or second message
// (by `run`) starting with `prefix`, after a pause in which both workers go on with the engine.
inline void exitOnMessage(const std::string& prefix, int run, testing::ExitOnce exitOnce) {
  auto* seen = new std::atomic<int>(0);
  AppLogger::setObserver([=](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
    if (!message.starts_with(prefix) || ++*seen != 1 + run % 2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    exitOnce();
  });
}

// A row of a host's exit table: a program, run in a child from the fixture folder, that never
// returns and must end by exit with status 0 in every run (`run` of `runs`, for a moment of its
// own).
struct HostExit {
  std::string name;
  int runs;
  std::function<void(const std::filesystem::path& folder, int run, int runs)> program;
};

inline void PrintTo(const HostExit& row, std::ostream* out) { *out << row.name; }

// Runs the row's program in as many children (VORNIC_EXIT_RUNS, when set, for more): each must end
// by exit with status 0 well inside its bound, every worker that stopped having stopped for the
// exiting error.
inline void expectEveryRunEndsByExit(const HostExit& row, const std::filesystem::path& fixtures) {
  int runs = row.runs;
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (int run = 0; run < runs; ++run) {
    const std::string key = row.name + ", run " + std::to_string(run);
    const testing::GuardedChild child = testing::runGuardedChild(
        key,
        [&]() -> std::string {
          row.program(fixtures, run, runs);
          std::_Exit(98);  // a program returned: never
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
    if (child.finished) testing::expectEndedByExit(key, child);
  }
}

// What two threads do over and over, made from the fixture folder.
struct EngineWork {
  std::string name;
  std::function<std::function<void()>(const std::filesystem::path& folder)> setUp;
};

// What two threads do over and over on one engine, and a message it logs while it works.
struct SharedEngineWork {
  std::string name;
  std::string message;
  std::function<std::function<void()>(const std::filesystem::path& folder)> setUp;
};

inline void PrintTo(const EngineWork& work, std::ostream* out) { *out << work.name; }
inline void PrintTo(const SharedEngineWork& work, std::ostream* out) { *out << work.name; }

// The name of a parameterised test's case.
template <class Work>
std::string nameOf(const ::testing::TestParamInfo<Work>& info) {
  return info.param.name;
}

// Two threads share what `work` makes from the fixture folder, and the log observer ends the
// process on its message.
inline void expectCleanExitOnMessage(const SharedEngineWork& work, const std::filesystem::path& fixtures) {
  testing::expectCleanExitFromInsideWork(
      work.name,
      [&](int run, testing::ExitOnce exitOnce) {
        auto made = work.setUp(fixtures);
        exitOnMessage(work.message, run, exitOnce);
        return made;
      },
      3);
}

}  // namespace vornic::asrtest
