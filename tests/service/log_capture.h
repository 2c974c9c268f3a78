#pragma once
// Sends the service's log lines to a private file for the life of the object.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "apps/quillo_ondrel/service_log.h"
#include "tests/support/temp_dir.h"

namespace vornic::testing {

class LogCapture {
 public:
  LogCapture() : dir_("quillo-log") {
    fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    previous_ = quillo::logFD();
    quillo::setLogFD(fd_);
  }
  ~LogCapture() {
    quillo::setLogFD(previous_);
    ::close(fd_);
  }
  std::string text() const { return readFile(dir_ / "log"); }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

 private:
  TempDir dir_;
  int fd_ = -1;
  int previous_ = -1;
};

}  // namespace vornic::testing
