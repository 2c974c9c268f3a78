#pragma once
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "vornic/core/app_logger.h"

namespace vornic {

// Runs `work(lines)` under `mutex`, then logs the lines it gathered once the lock is let go, and
// only then passes on its failure. A log observer is the caller's code: it may hold up this thread
// (waiting for a thread that is exiting) while other callers wait for the lock with nothing to end
// their wait.
template <class Work>
void loggedAfterUnlock(std::mutex& mutex, const AppLogger& logger, Work&& work) {
  std::vector<std::string> lines;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex);
    try {
      work(lines);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (const auto& line : lines) logger.info(line);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vornic
