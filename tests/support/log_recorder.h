#pragma once
// Records what the toolkit logs while it lives, for tests that check log lines. The observer sees
// lines on the logger's own thread: every read waits for the lines logged before it
// (AppLogger::flush).
#include <mutex>
#include <string>
#include <vector>

#include "vornic/core/app_logger.h"

namespace vornic::testing {

struct LoggedLine {
  AppLogger::Level level;
  std::string subsystem;
  std::string category;
  std::string message;
};

class LogRecorder {
 public:
  LogRecorder() {
    previous_ = AppLogger::setObserver([this](AppLogger::Level level, const std::string& subsystem,
                                              const std::string& category, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, subsystem, category, std::string(message)});
    });
  }
  ~LogRecorder() { AppLogger::setObserver(std::move(previous_)); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<LoggedLine> lines() const {
    AppLogger::flush();
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when some message contains the text (at the level, when one is given).
  bool contains(const std::string& text) const {
    AppLogger::flush();
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.message.find(text) != std::string::npos) return true;
    return false;
  }
  bool contains(AppLogger::Level level, const std::string& text) const {
    AppLogger::flush();
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
      if (line.level == level && line.message.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    AppLogger::flush();
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
  AppLogger::Observer previous_;
};

}  // namespace vornic::testing
