#pragma once
// How long a test waits for something that comes at once unless the code under test is at
// fault. Such a wait is bounded only so that the fault fails the test rather than hanging it, so
// its bound is far above the wait's length on a loaded machine, and grows in sanitizer builds,
// which run model code several times slower (more so on a loaded machine).
#include <chrono>
#include <functional>
#include <thread>

namespace vornic::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// `bound` as this build needs it.
template <class Rep, class Period>
constexpr auto generous(std::chrono::duration<Rep, Period> bound) {
  return bound * kSanitizerSlowdown;
}

// Polls `condition` until it holds or generous(`bound`) has passed; returns whether it holds.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + generous(bound);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vornic::testing
