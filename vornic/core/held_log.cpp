/*
 * Chains the holds of each thread through outer_, collecting lines in the innermost and writing
 * them when the outermost ends.
 */
#include "vornic/core/held_log.h"

#include <utility>

namespace vornic {

namespace {
thread_local LogHold* tInnermostHold = nullptr;

void write(const AppLogger& logger, AppLogger::Level level, std::string_view message) {
  switch (level) {
    case AppLogger::Level::debug:
      logger.debug(message);
      return;
    case AppLogger::Level::info:
      logger.info(message);
      return;
    case AppLogger::Level::notice:
      logger.notice(message);
      return;
    case AppLogger::Level::warning:
      logger.warning(message);
      return;
    case AppLogger::Level::error:
      logger.error(message);
      return;
    case AppLogger::Level::fault:
      logger.fault(message);
      return;
  }
  // A level that matches no case is still written, as info.
  logger.info(message);
}
}  // namespace

LogHold::LogHold() : outer_(tInnermostHold) { tInnermostHold = this; }

LogHold::~LogHold() {
  // Unlinked before writing: an observer that logs through heldLog() would otherwise append to
  // lines_ while the loop below walks it.
  tInnermostHold = outer_;
  if (outer_) {
    // With A held outside and B, C here, the outer hold ends up with A, B, C.
    for (auto& line : lines_) outer_->lines_.push_back(std::move(line));
    return;
  }
  for (const auto& line : lines_) {
    try {
      write(line.logger, line.level, line.message);
    } catch (...) {
      // The observer's own failure; the lines after it are still written.
    }
  }
}

void HeldLogger::say(AppLogger::Level level, std::string_view message) const {
  if (LogHold* hold = tInnermostHold) {
    // Copies the text, since the viewed characters may be gone when the hold ends.
    hold->lines_.push_back({logger_, level, std::string(message)});
    return;
  }
  write(logger_, level, message);
}

}  // namespace vornic
