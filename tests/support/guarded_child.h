#pragma once
// Runs a scenario in a child process with a time limit, so that a call that never returns
// cannot hang the test program. The child is this test program started afresh on the current
// test only (a fork of the test itself would inherit the model runtime's thread pools, which do
// not survive it): there the call with the same key runs `body`, hands back what it returned and
// ends; calls with other keys return at once.
//
// Starting the program costs about a second of loading and registering the model runtime, more
// than most children's work. So the test program is started once for the current test and
// environment, as a starter that stops where its static objects are being made, before any
// thread or model exists, and forks there for each child: each child goes on from that point as
// a fresh start would. A child in a new pid namespace starts afresh, as does every child when
// VORNIC_GUARDED_FRESH is set (to compare the two). A starter that does not get to that point
// within the child's limit fails the child, as a child that hangs does.
//
//   const auto child = testing::runGuardedChild("case", [] { ...; return std::string("report"); });
//   EXPECT_TRUE(child.finished) << child.log;
//   EXPECT_EQ(child.report, "report");
//
// Children that run side by side, with an environment of their own or in a new pid namespace:
// the test first answers for them (answerGuardedChild, which returns at once in the test
// itself), then starts them and waits for each.
//
//   testing::answerGuardedChild("load", [] { ...; return std::string("loaded"); });
//   auto first = testing::startGuardedChild("load", {.environment = {"NAME=value"}});
//   auto second = testing::startGuardedChild("load");
//   EXPECT_EQ(first.wait().report, "loaded");
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vornic::testing {

struct GuardedChild {
  bool finished = false;  // false: killed at the limit (or never started)
  int status = 0;         // wait status when finished
  std::string report;     // what the body returned, or "error: " + what it threw
  std::string log;        // the end of the child's standard error
};

struct ChildOptions {
  // "NAME=value" entries, each replacing the test program's variable of that name.
  std::vector<std::string> environment;
  // The child runs as the first process of a new pid namespace (see pidNamespacesPermitted()).
  bool newPidNamespace = false;
  // How long starting the child, and then the child itself, may take before it counts as hung;
  // it grows with sanitizer builds and the machine's load (patient(), patience.h). wait() keeps it unless
  // given another.
  std::chrono::seconds limit = std::chrono::seconds(240);
};

namespace guarded_detail {
constexpr const char* kKeyVariable = "VORNIC_GUARDED_CHILD";
constexpr const char* kReportVariable = "VORNIC_GUARDED_REPORT";

// In a starter: serves requests for children and never returns, except in each child it forks.
// Anywhere else returns false at once.
bool serveStartsIfStarter();
// Forks a child of the starter for this test program (`argv`) and environment, starting the
// starter first if need be; -1 when no starter can (the caller then starts the child afresh),
// 0 when the starter did not answer by `deadline` (it is killed: the child counts as hung).
pid_t startFromStarter(const std::string& self, const std::vector<char*>& argv,
                       const std::vector<std::string>& variables, const std::string& key, const std::string& reportFile,
                       const std::string& logFile, std::chrono::steady_clock::time_point deadline, void** handle);
struct StartedEnd {
  enum { running, ended, lost } state;
  int status;
};
// Whether a child of a starter has ended, waiting up to `wait` for it.
StartedEnd endOfStarted(void* handle, pid_t pid, std::chrono::milliseconds wait);

// Made while the program's static objects are: a starter stops here.
[[maybe_unused]] inline const bool startedByStarter = serveStartsIfStarter();
}  // namespace guarded_detail

// In a child started for `key`: runs `body`, hands back what it returned and ends the child.
// Anywhere else it returns at once.
inline void answerGuardedChild(const std::string& key, const std::function<std::string()>& body) {
  const char* running = std::getenv(guarded_detail::kKeyVariable);
  if (running == nullptr || key != running) return;
  std::string report;
  try {
    report = body();
  } catch (const std::exception& e) {
    report = std::string("error: ") + e.what();
  } catch (...) {
    report = "error: (unknown exception)";
  }
  std::ofstream(std::getenv(guarded_detail::kReportVariable), std::ios::binary) << report;
  // Nothing else of the test program runs here: its result is the parent's.
  ::_exit(0);
}

inline bool inGuardedChild() { return std::getenv(guarded_detail::kKeyVariable) != nullptr; }

// A child started by startGuardedChild(); killed when dropped before it ends.
class StartedChild {
 public:
  StartedChild() = default;
  StartedChild(StartedChild&& other) noexcept { *this = std::move(other); }
  StartedChild& operator=(StartedChild&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(dir_, other.dir_);
    std::swap(starter_, other.starter_);
    std::swap(limit_, other.limit_);
    std::swap(failure_, other.failure_);
    return *this;
  }
  ~StartedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      if (starter_)
        guarded_detail::endOfStarted(starter_, pid_, std::chrono::minutes(1));
      else
        ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // Waits for the child to end, killing it at its limit (ChildOptions::limit).
  GuardedChild wait() { return wait(limit_); }
  // Waits for the child to end, killing it at `limit`, which grows with sanitizer builds
  // and the machine's load (patient(), patience.h) so that only a child that really hangs is killed.
  GuardedChild wait(std::chrono::seconds limit) {
    GuardedChild result;
    if (pid_ <= 0) {
      result.finished = dir_ == nullptr && inGuardedChild();  // another case's child
      result.report = result.finished ? "(another case)" : "";
      result.log = failure_;
      return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + patient(limit);
    int status = 0;
    for (; starter_;) {
      auto end = guarded_detail::endOfStarted(starter_, pid_, std::chrono::milliseconds(10));
      if (end.state == guarded_detail::StartedEnd::running && std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        end = guarded_detail::endOfStarted(starter_, pid_, std::chrono::minutes(1));
        end.state = guarded_detail::StartedEnd::lost;  // killed: not finished
      }
      if (end.state == guarded_detail::StartedEnd::running) continue;
      result.finished = end.state == guarded_detail::StartedEnd::ended;
      status = end.status;
      break;
    }
    for (; !starter_;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        result.finished = true;
        break;
      }
      if (got < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    result.status = status;
    result.report = readFile(*dir_ / "report");
    const std::string log = readFile(*dir_ / "stderr");
    result.log = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    return result;
  }

 private:
  friend StartedChild startGuardedChild(const std::string& key, const ChildOptions& options);
  pid_t pid_ = -1;
  std::unique_ptr<TempDir> dir_;
  void* starter_ = nullptr;  // the starter whose child this is, if any
  std::chrono::seconds limit_ = ChildOptions().limit;
  std::string failure_;  // why it never started
};

// Starts this test program afresh on the current test, where answerGuardedChild(key, ...) runs
// the case. In a child itself it starts nothing.
inline StartedChild startGuardedChild(const std::string& key, const ChildOptions& options = {}) {
  StartedChild child;
  child.limit_ = options.limit;
  if (inGuardedChild()) return child;
  child.dir_ = std::make_unique<TempDir>("guarded-child");
  const std::string reportFile = (*child.dir_ / "report").string();
  const std::string logFile = (*child.dir_ / "stderr").string();
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0 || test == nullptr) return child;
  self.resize(static_cast<size_t>(length));
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};

  // The test program's own settings (output files, shards) are not the child's.
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("GTEST_", 0) == 0 || entry.rfind("VORNIC_GUARDED_", 0) == 0) continue;
    bool replaced = false;
    for (const auto& own : options.environment) replaced = replaced || nameOf(own) == nameOf(entry);
    if (!replaced) variables.push_back(entry);
  }
  for (size_t i = 0; i < options.environment.size(); ++i) {
    bool later = false;  // of two entries for one name, the later counts
    for (size_t j = i + 1; j < options.environment.size(); ++j)
      later = later || nameOf(options.environment[j]) == nameOf(options.environment[i]);
    if (!later) variables.push_back(options.environment[i]);
  }
  variables.push_back(std::string(guarded_detail::kKeyVariable) + "=" + key);
  variables.push_back(std::string(guarded_detail::kReportVariable) + "=" + reportFile);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  if (!options.newPidNamespace) {
    std::vector<std::string> starterVariables(variables.begin(), variables.end() - 2);
    // A starter that never gets to where it forks fails the child at the child's own limit.
    const auto deadline = std::chrono::steady_clock::now() + patient(options.limit);
    const pid_t forked = guarded_detail::startFromStarter(self, argv, starterVariables, key, reportFile, logFile,
                                                          deadline, &child.starter_);
    if (forked > 0) {
      child.pid_ = forked;
      return child;
    }
    if (forked == 0) {
      child.failure_ = "the starter of this test program did not fork the child within the child's limit of " +
                       std::to_string(patient(options.limit).count()) + " s";
      return child;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned == 0) child.pid_ = pid;
    return child;
  }
  // A child that makes the namespace and waits for its first process, which dies with it.
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int err = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(126);
    const pid_t first = ::fork();
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::execve(self.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    while (first > 0 && ::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(first > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid > 0) child.pid_ = pid;
  return child;
}

// Whether this process may start a child in a new pid namespace (root, or user namespaces).
inline bool pidNamespacesPermitted() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(1);
    const pid_t first = ::fork();
    if (first == 0) ::_exit(::getpid() == 1 ? 0 : 1);
    int status = 0;
    if (first < 0 || ::waitpid(first, &status, 0) != first) ::_exit(1);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline GuardedChild runGuardedChild(const std::string& key, const std::function<std::string()>& body,
                                    std::chrono::seconds limit = std::chrono::seconds(240)) {
  answerGuardedChild(key, body);
  if (inGuardedChild()) {
    GuardedChild result;
    result.finished = true;
    result.report = "(another case)";
    return result;
  }
  ChildOptions options;
  options.limit = limit;
  return startGuardedChild(key, options).wait();
}

}  // namespace vornic::testing
