/*
 * Limits another process's threads by one of two routes, chosen in attach() by the effective user.
 * Root gets a fresh control group, whose path is kept in group_; other users get an empty group_,
 * which sends allow() to prlimit and leaves the destructor nothing to undo.
 */
#include "tests/service/task_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vornic::testing {

namespace fs = std::filesystem;

namespace {

bool writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Forces the write out now, so a refusal by the kernel shows in the returned state.
  out.flush();
  return static_cast<bool>(out);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The root of a hierarchy where a new group can limit tasks: cgroup v1's pids controller, or
// cgroup v2 with pids enabled for its children.
fs::path pidsHierarchy() {
  if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) return "/sys/fs/cgroup/pids";
  if (readText("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos) return "/sys/fs/cgroup";
  return {};
}

}  // namespace

bool TaskLimit::needsPrivateUserNamespace() { return ::geteuid() != 0; }

std::unique_ptr<TaskLimit> TaskLimit::attach(pid_t pid, std::string& whyNot) {
  if (needsPrivateUserNamespace()) return std::unique_ptr<TaskLimit>(new TaskLimit(pid, {}));
  const fs::path root = pidsHierarchy();
  if (root.empty()) {
    whyNot = "no pids control group hierarchy";
    return nullptr;
  }
  const fs::path group = root / ("vornic-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid));
  std::error_code ec;
  // Also false when the directory already exists, so a left-over group is never reused.
  if (!fs::create_directory(group, ec)) {
    whyNot = "cannot create " + group.string();
    return nullptr;
  }
  // Owned before the move, so a failed move still removes the group.
  std::unique_ptr<TaskLimit> limit(new TaskLimit(pid, group));
  if (!writeText(group / "cgroup.procs", std::to_string(pid))) {
    whyNot = "cannot move the process into " + group.string();
    return nullptr;
  }
  return limit;
}

TaskLimit::~TaskLimit() {
  if (group_.empty()) return;
  // A control group that still holds processes cannot be removed.
  writeText(group_.parent_path() / "cgroup.procs", std::to_string(pid_));
  ::rmdir(group_.c_str());
}

bool TaskLimit::allow(long threads) {
  if (group_.empty()) {
    // The hard limit drops too, so without privilege a later call cannot raise it again.
    const rlimit limit{static_cast<rlim_t>(threads), static_cast<rlim_t>(threads)};
    return ::prlimit(pid_, RLIMIT_NPROC, &limit, nullptr) == 0;
  }
  return writeText(group_ / "pids.max", std::to_string(threads));
}

}  // namespace vornic::testing
