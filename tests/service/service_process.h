#pragma once
// Runs the real service executable as a user would, with a chosen environment, and reads its
// standard error.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornic::testing {

class ServiceProcess {
 public:
  struct Options {
    // Resource limits (RLIMIT_...) set in the child before it runs the binary.
    std::vector<std::pair<int, rlimit>> limits;
    // Runs the binary in a user namespace of its own, mapping only the caller's user and group
    // to themselves: its threads then count alone against its RLIMIT_NPROC, whoever else runs
    // as the same user. The child exits with kNoNamespaceStatus when the kernel refuses one.
    bool privateUserNamespace = false;
  };
  static constexpr int kNoNamespaceStatus = 126;

  // Starts `binary` with exactly `environment` (nothing inherited), standard error and
  // standard output going to `stderrFile`.
  ServiceProcess(const std::filesystem::path& binary, const std::map<std::string, std::string>& environment,
                 const std::filesystem::path& stderrFile, const Options& options);
  ServiceProcess(const std::filesystem::path& binary, const std::map<std::string, std::string>& environment,
                 const std::filesystem::path& stderrFile)
      : ServiceProcess(binary, environment, stderrFile, Options{}) {}
  ~ServiceProcess();  // kills the process if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  // Waits until the output holds `needle`; false on time-out or when the process ended first.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit status once the process ended by itself within the time-out.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool running();

  // Read from /proc/<pid>/status: the peak resident memory (VmHWM) in KiB and the number of
  // threads; -1 when the process is gone.
  long peakResidentKiB() const;
  long threadCount() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path stderrFile_;
  std::optional<int> status_;
};

}  // namespace vornic::testing
