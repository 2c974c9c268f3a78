#pragma once
// Caps how many threads a running process may have, counting only its own threads, so that a
// test can make thread creation fail at a chosen point whatever else runs on the machine.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace vornic::testing {

class TaskLimit {
 public:
  // As root the process is moved into a pids control group of its own. Otherwise its
  // RLIMIT_NPROC is lowered, which counts only its own threads when it was started in a user
  // namespace of its own (ServiceProcess::Options::privateUserNamespace).
  static bool needsPrivateUserNamespace();

  // nullptr, with the reason in `whyNot`, when this machine offers no way.
  static std::unique_ptr<TaskLimit> attach(pid_t pid, std::string& whyNot);
  ~TaskLimit();  // the control group is removed (the process is moved back out first)
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  // From now on thread creation fails once the process has `threads` threads.
  bool allow(long threads);

 private:
  TaskLimit(pid_t pid, std::filesystem::path group) : pid_(pid), group_(std::move(group)) {}
  pid_t pid_;
  std::filesystem::path group_;  // empty: RLIMIT_NPROC
};

}  // namespace vornic::testing
