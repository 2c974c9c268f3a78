/*
 * Forks and execs a program with its output sent to a file, then follows it through that file,
 * waitpid and /proc. Whatever allocates memory is built before the fork, so the child only makes
 * system calls until execve. An ended child is noticed in running(), which reaps it and keeps its
 * status in status_; both waits and the destructor go through that call.
 */
#include "tests/service/service_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/patience.h"

namespace vornic::testing {

namespace {
// A short write counts as failure and is not continued, because the kernel takes a uid_map or
// gid_map in a single write.
bool writeWhole(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon stops a match on a longer field name. stol skips the blanks and stops at the unit:
    // "VmHWM:    1234 kB" gives 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
}  // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& binary,
                               const std::map<std::string, std::string>& environment,
                               const std::filesystem::path& stderrFile, const Options& options)
    : stderrFile_(stderrFile) {
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : environment) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into envStrings, which must not change from here on.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = binary.string();
  char* argv[] = {path.data(), nullptr};

  // Inside id, outside id, count: uid 1000 gives "1000 1000 1". Read before the fork, since after
  // unshare getuid no longer returns the real id until the map is written.
  const std::string uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
  const std::string gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";
  // Emptied here, not in the child: a wait for output that starts before the child runs must not
  // read what an earlier process left in the same file.
  const int outputFd = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outputFd < 0) throw std::runtime_error("cannot open " + stderrFile.string());
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(outputFd);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    if (options.privateUserNamespace) {
      if (::unshare(CLONE_NEWUSER) != 0) ::_exit(kNoNamespaceStatus);
      // setgroups must be denied before gid_map is written, or the kernel refuses the map to an
      // unprivileged process.
      if (!writeWhole("/proc/self/uid_map", uidMap) || !writeWhole("/proc/self/setgroups", "deny") ||
          !writeWhole("/proc/self/gid_map", gidMap)) {
        ::_exit(kNoNamespaceStatus);
      }
    }
    for (const auto& [resource, limit] : options.limits) {
      if (::setrlimit(resource, &limit) != 0) ::_exit(125);
    }
    ::dup2(outputFd, STDOUT_FILENO);
    ::dup2(outputFd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(outputFd);
}

ServiceProcess::~ServiceProcess() {
  // running() reaps a child that has already ended, so the signal cannot hit a pid since reused by
  // another process.
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ServiceProcess::output() const {
  std::ifstream in(stderrFile_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long ServiceProcess::peakResidentKiB() const { return statusField(pid_, "VmHWM"); }
long ServiceProcess::threadCount() const { return statusField(pid_, "Threads"); }

bool ServiceProcess::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A death by signal is stored as 128 plus its number: SIGKILL (9) becomes 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

bool ServiceProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + testing::generous(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(needle) != std::string::npos) return true;
    // The process may write the needle and end just after the read above, so the file is read once
    // more.
    if (!running()) return output().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A time-out leaves the process running, so the caller can wait again.
std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + testing::generous(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace vornic::testing
