#pragma once
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornic/core/app_logger.h"

namespace vornic {

// Runs `work(lines)` (or `work(lock, lines)`, for work that lets the lock go while it waits) under
// `mutex`, then logs the lines it gathered once the lock is let go, and only then passes on its
// failure or returns its result. A log observer is the caller's code: it may hold up this thread
// (waiting for a thread that is exiting) while other callers wait for the lock with nothing to end
// their wait.
template <class Work>
auto loggedAfterUnlock(std::mutex& mutex, const AppLogger& logger, Work&& work) {
  using Lines = std::vector<std::string>;
  Lines lines;
  auto call = [&](std::unique_lock<std::mutex>& lock) -> decltype(auto) {
    if constexpr (std::is_invocable_v<Work&, std::unique_lock<std::mutex>&, Lines&>)
      return work(lock, lines);
    else
      return work(lines);
  };
  using Result = decltype(call(std::declval<std::unique_lock<std::mutex>&>()));
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  std::exception_ptr failure;
  {
    std::unique_lock lock(mutex);
    try {
      if constexpr (std::is_void_v<Result>) {
        call(lock);
        result.emplace(true);
      } else {
        result.emplace(call(lock));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (const auto& line : lines) logger.info(line);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace vornic
