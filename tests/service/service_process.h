#pragma once
// Runs the real service executable as a user would, with a chosen environment, and reads its
// standard error.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vornic::testing {

class ServiceProcess {
 public:
  // Starts `binary` with exactly `environment` (nothing inherited), standard error and
  // standard output going to `stderrFile`.
  ServiceProcess(const std::filesystem::path& binary, const std::map<std::string, std::string>& environment,
                 const std::filesystem::path& stderrFile);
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

 private:
  pid_t pid_ = -1;
  std::filesystem::path stderrFile_;
  std::optional<int> status_;
};

}  // namespace vornic::testing
