/*
 * Runs functions in forked children under a time limit, and lists dot-named entries in a folder.
 * Both runners poll with a non-blocking waitpid every 5 ms, and on timeout kill the child and reap
 * it. runAndKillWhen watches a condition in the parent, while runInChild brings the body's string
 * back through a pipe.
 */
#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support/patience.h"

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

void writeAll(int fd, const std::string& text) {
  // write may take only part of the text, so the loop resumes where it stopped; an error drops the
  // rest.
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

std::string runAndKillWhen(const std::function<bool()>& ready, const std::function<void()>& body,
                           std::chrono::seconds limit) {
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    // An exception must not unwind into the parent's copied stack. It is swallowed, so the parent
    // sees exit status 0; _exit skips the exit handlers and stdio buffers inherited from the
    // parent.
    try {
      body();
    } catch (...) {
    }
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + patient(limit);
  int status = 0;
  std::string outcome = "not ready within the time";
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) {
      outcome.clear();
      break;
    }
    // The child is already reaped here, so return without reaching the kill below: its pid may be
    // reused.
    if (::waitpid(child, &status, WNOHANG) == child) return "the child ended first: " + describeStatus(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return outcome;
}

std::string runInChild(const std::function<std::string()>& body, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("error: ") + e.what();
    }
    writeAll(fds[1], report);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  // Drains the pipe while the parent polls; otherwise a report larger than the pipe's buffer would
  // block the child until the deadline. The loop ends when no write end is open, hence the parent
  // closing its own first.
  std::thread reader([&] {
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  });
  const auto deadline = std::chrono::steady_clock::now() + patient(limit);
  int status = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  // The report may be read only after this join.
  reader.join();
  ::close(fds[0]);
  // Tested before the status, which after our SIGKILL would read as a death by signal.
  if (!ended) return "the child hung";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died: " + describeStatus(status);
  return report;
}

std::vector<std::string> hiddenEntries(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error_code overloads a missing root gives an empty list, and a later error ends the
  // walk with what was found.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind('.', 0) == 0) found.push_back(fs::relative(it->path(), root).string());
  }
  return found;
}

}  // namespace vornic::testing
