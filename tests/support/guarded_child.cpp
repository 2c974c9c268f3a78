#include "tests/support/guarded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

extern char** environ;

namespace vornic::testing::guarded_detail {

namespace {

constexpr const char* kStarterVariable = "VORNIC_GUARDED_STARTER";
constexpr const char* kFreshVariable = "VORNIC_GUARDED_FRESH";
// The starter's ends of its two pipes, the same in every starter.
constexpr int kRequestFd = 200;
constexpr int kReplyFd = 201;

bool writeAll(int fd, const std::string& text) {
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// The starter's loop. Requests are three fields, each ended by a NUL: the case's key, its report
// file and its log file. Replies are lines: "started PID" (or "failed") for each request, in
// order, and "ended PID STATUS" for each child that ends. Returns in a child only.
bool serveStarts(int requests, int replies) {
  std::string pending;
  for (;;) {
    int status = 0;
    for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;)
      if (!writeAll(replies, "ended " + std::to_string(ended) + " " + std::to_string(status) + "\n")) ::_exit(0);
    pollfd wanted{requests, POLLIN, 0};
    if (::poll(&wanted, 1, 10) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(requests, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);  // the test program is gone
    pending.append(buffer, static_cast<size_t>(n));
    for (;;) {
      std::vector<std::string> fields;
      size_t at = 0;
      while (fields.size() < 3) {
        const size_t end = pending.find('\0', at);
        if (end == std::string::npos) break;
        fields.push_back(pending.substr(at, end - at));
        at = end + 1;
      }
      if (fields.size() < 3) break;
      pending.erase(0, at);
      const pid_t child = ::fork();
      if (child == 0) {
        // The child: it goes on where a fresh start of the test program would be now.
        ::close(requests);
        ::close(replies);
        ::setenv(kKeyVariable, fields[0].c_str(), 1);
        ::setenv(kReportVariable, fields[1].c_str(), 1);
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(fields[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) ::_exit(127);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::close(out);
        ::close(err);
        return true;
      }
      if (!writeAll(replies, child > 0 ? "started " + std::to_string(child) + "\n" : std::string("failed\n")))
        ::_exit(0);
    }
  }
}

// A starter as the test program sees it: the process, its pipes, and what it said of its children.
struct Starter {
  std::string identity;  // the filter and environment it was started with
  pid_t pid = -1;
  int requests = -1;
  int replies = -1;
  std::string unread;
  std::map<pid_t, int> ended;
  int running = 0;  // children started and not yet seen to end
  bool gone = false;

  // Reads what the starter has said, waiting up to `waitMs` for the first of it.
  void collect(int waitMs) {
    pollfd ready{replies, POLLIN, 0};
    if (gone || ::poll(&ready, 1, waitMs) <= 0) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(replies, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // nothing more for now
      if (n == 0) {
        gone = true;
        break;
      }
      unread.append(buffer, static_cast<size_t>(n));
    }
    for (size_t end; (end = unread.find('\n')) != std::string::npos;) {
      std::istringstream line(unread.substr(0, end));
      unread.erase(0, end + 1);
      std::string word;
      pid_t pid = 0;
      int status = 0;
      line >> word;
      if (word == "ended" && line >> pid >> status) {
        ended[pid] = status;
        --running;
      } else {
        answers.push_back(word == "ready" ? 0 : word == "started" && line >> pid ? pid : -1);
      }
    }
  }

  // The next answer to a request or to the start ("ready" is 0, "refused" -1), or -1 when gone;
  // none when it has not come by `deadline`.
  std::optional<pid_t> nextAnswer(std::chrono::steady_clock::time_point deadline) {
    while (answers.empty() && !gone) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      collect(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 100)));
    }
    if (answers.empty()) return -1;
    const pid_t answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }

  // A starter that does not answer is of no more use: its answers would come out of order.
  void abandon() {
    ::kill(pid, SIGKILL);
    gone = true;
  }

  std::vector<pid_t> answers;
};

std::mutex& startersLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<Starter*>& starters() {
  static auto* all = new std::vector<Starter*>;
  return *all;
}

void retire(Starter* starter) {
  ::close(starter->requests);
  ::close(starter->replies);
  int status = 0;
  while (::waitpid(starter->pid, &status, 0) < 0 && errno == EINTR) {
  }
  delete starter;
}

// The starter, ready to fork children; none when it refused or died starting (`late` false) or
// was not ready by `deadline` (`late` true).
Starter* launchStarter(const std::string& self, const std::vector<char*>& argv,
                       const std::vector<std::string>& variables, const std::string& identity,
                       std::chrono::steady_clock::time_point deadline, bool& late) {
  int toStarter[2];
  int fromStarter[2];
  if (::pipe2(toStarter, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(fromStarter, O_CLOEXEC) != 0) {
    ::close(toStarter[0]);
    ::close(toStarter[1]);
    return nullptr;
  }
  std::vector<std::string> own = variables;
  own.push_back(std::string(kStarterVariable) + "=1");
  std::vector<char*> envp;
  for (auto& v : own) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, toStarter[0], kRequestFd);
  posix_spawn_file_actions_adddup2(&files, fromStarter[1], kReplyFd);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto* starter = new Starter;
  const int spawned = posix_spawn(&starter->pid, self.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  ::close(toStarter[0]);
  ::close(fromStarter[1]);
  starter->requests = toStarter[1];
  starter->replies = fromStarter[0];
  ::fcntl(starter->replies, F_SETFL, O_NONBLOCK);
  starter->identity = identity;
  if (spawned != 0) {
    ::close(starter->requests);
    ::close(starter->replies);
    delete starter;
    return nullptr;
  }
  const std::optional<pid_t> answer = starter->nextAnswer(deadline);
  if (answer != 0) {  // refused, died starting, or not ready in time
    late = !answer;
    if (late) starter->abandon();
    retire(starter);
    return nullptr;
  }
  return starter;
}

}  // namespace

bool serveStartsIfStarter() {
  if (std::getenv(kStarterVariable) == nullptr) return false;
  ::unsetenv(kStarterVariable);
  // A fork copies only the thread that calls it: the starter must have no other.
  if (threadCount() != 1) {
    writeAll(kReplyFd, "refused\n");
    ::_exit(0);
  }
  writeAll(kReplyFd, "ready\n");
  return serveStarts(kRequestFd, kReplyFd);
}

pid_t startFromStarter(const std::string& self, const std::vector<char*>& argv,
                       const std::vector<std::string>& variables, const std::string& key, const std::string& reportFile,
                       const std::string& logFile, std::chrono::steady_clock::time_point deadline, void** handle) {
  if (std::getenv(kFreshVariable) != nullptr) return -1;
  std::string identity;
  for (const char* arg : argv)
    if (arg) identity.append(arg).push_back('\0');
  for (const auto& v : variables) identity.append(v).push_back('\0');
  std::lock_guard lock(startersLock());
  auto& all = starters();
  Starter* starter = nullptr;
  for (auto it = all.begin(); it != all.end();) {
    if ((*it)->identity == identity && !(*it)->gone) {
      starter = *it;
      ++it;
    } else if ((*it)->running <= 0) {  // another test's or environment's, with no child left
      retire(*it);
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  if (starter == nullptr) {
    bool late = false;
    starter = launchStarter(self, argv, variables, identity, deadline, late);
    if (starter == nullptr) return late ? 0 : -1;
    all.push_back(starter);
  }
  std::string request = key;
  request.push_back('\0');
  request.append(reportFile).push_back('\0');
  request.append(logFile).push_back('\0');
  if (!writeAll(starter->requests, request)) return -1;
  const std::optional<pid_t> answer = starter->nextAnswer(deadline);
  if (!answer) {
    starter->abandon();
    return 0;
  }
  const pid_t pid = *answer;
  if (pid <= 0) return -1;
  ++starter->running;
  *handle = starter;
  return pid;
}

StartedEnd endOfStarted(void* handle, pid_t pid, std::chrono::milliseconds wait) {
  auto* starter = static_cast<Starter*>(handle);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard lock(startersLock());
      starter->collect(0);
      const auto found = starter->ended.find(pid);
      if (found != starter->ended.end()) {
        const int status = found->second;
        starter->ended.erase(found);
        return {StartedEnd::ended, status};
      }
      if (starter->gone) {
        --starter->running;
        return {StartedEnd::lost, 0};
      }
    }
    if (std::chrono::steady_clock::now() >= until) return {StartedEnd::running, 0};
    pollfd ready{starter->replies, POLLIN, 0};
    ::poll(&ready, 1, 10);
  }
}

}  // namespace vornic::testing::guarded_detail
