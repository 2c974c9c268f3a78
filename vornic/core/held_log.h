#pragma once
// Log lines a thread says while it holds a toolkit lock, written once that lock is let go. A log
// observer is the caller's code: run under the lock, it keeps the lock for as long as it takes
// (it may be waiting for a thread that is exiting) while cleanup(), a getter or a destructor that
// exit runs waits for it.
//
//   const LogHold hold;                                  // before the lock: ends after it
//   const auto lock = ExitRule::lockFor(mutex_, work);
//   heldLog(logger_).warning("...");                     // waits in `hold`
//
// Code that may run under its caller's lock (a session its owner calls locked, a utility a
// database calls inside its lock) logs through heldLog() too: without a LogHold on the thread its
// lines are written at once.
#include <string>
#include <string_view>
#include <vector>

#include "vornic/core/app_logger.h"

namespace vornic {

class LogHold {
 public:
  // From now on this thread's lines said through heldLog() wait here.
  LogHold();
  // Writes the lines held, in the order said; a hold further out on this thread takes them
  // instead, as its lock is still held. An observer's failure is not passed on.
  ~LogHold();
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

 private:
  friend class HeldLogger;
  struct Line {
    AppLogger logger;
    AppLogger::Level level;
    std::string message;
  };

  LogHold* outer_;
  std::vector<Line> lines_;
};

// A logger whose lines wait in this thread's innermost LogHold, or are written at once without one.
class HeldLogger {
 public:
  explicit HeldLogger(const AppLogger& logger) : logger_(logger) {}

  void debug(std::string_view message) const { say(AppLogger::Level::debug, message); }
  void info(std::string_view message) const { say(AppLogger::Level::info, message); }
  void notice(std::string_view message) const { say(AppLogger::Level::notice, message); }
  void warning(std::string_view message) const { say(AppLogger::Level::warning, message); }
  void error(std::string_view message) const { say(AppLogger::Level::error, message); }
  void fault(std::string_view message) const { say(AppLogger::Level::fault, message); }
  void say(AppLogger::Level level, std::string_view message) const;

 private:
  const AppLogger& logger_;
};

inline HeldLogger heldLog(const AppLogger& logger) { return HeldLogger(logger); }

}  // namespace vornic
