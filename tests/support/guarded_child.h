#pragma once
// Runs a scenario in a child process with a time limit, so that a call that never returns
// cannot hang the test program. The child is this test program started afresh on the current
// test only (a fork would inherit the model runtime's thread pools, which do not survive it):
// there the call with the same key runs `body`, hands back what it returned and ends; calls
// with other keys return at once.
//
//   const auto child = testing::runGuardedChild("case", [] { ...; return std::string("report"); });
//   EXPECT_TRUE(child.finished) << child.log;
//   EXPECT_EQ(child.report, "report");
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace vornic::testing {

struct GuardedChild {
  bool finished = false;  // false: killed at the limit (or never started)
  int status = 0;         // wait status when finished
  std::string report;     // what the body returned, or "error: " + what it threw
  std::string log;        // the end of the child's standard error
};

inline GuardedChild runGuardedChild(const std::string& key, const std::function<std::string()>& body,
                                    std::chrono::seconds limit = std::chrono::seconds(240)) {
  constexpr const char* kKeyVariable = "VORNIC_GUARDED_CHILD";
  constexpr const char* kReportVariable = "VORNIC_GUARDED_REPORT";
  GuardedChild result;
  if (const char* running = std::getenv(kKeyVariable)) {
    if (key != running) {
      result.finished = true;
      result.report = "(another case)";
      return result;
    }
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("error: ") + e.what();
    } catch (...) {
      report = "error: (unknown exception)";
    }
    std::ofstream(std::getenv(kReportVariable), std::ios::binary) << report;
    // Nothing else of the test program runs here: its result is the parent's.
    ::_exit(0);
  }

  TempDir dir("guarded-child");
  const std::string reportFile = (dir / "report").string();
  const std::string logFile = (dir / "stderr").string();
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0 || test == nullptr) return result;
  self.resize(static_cast<size_t>(length));
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};

  // The test program's own settings (output files, shards) are not the child's.
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "GTEST_", 6) != 0 && std::strncmp(*e, "VORNIC_GUARDED_", 15) != 0) variables.emplace_back(*e);
  variables.push_back(std::string(kKeyVariable) + "=" + key);
  variables.push_back(std::string(kReportVariable) + "=" + reportFile);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      result.finished = true;
      break;
    }
    if (got < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.status = status;
  result.report = readFile(reportFile);
  const std::string log = readFile(logFile);
  result.log = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  return result;
}

}  // namespace vornic::testing
