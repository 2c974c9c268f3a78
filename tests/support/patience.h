#pragma once
// How long a test waits for something that comes at once unless the code under test is at
// fault. Such a wait is bounded only so that the fault fails the test rather than hanging it, so
// its bound is far above the wait's length on a loaded machine, and grows in sanitizer builds,
// which run model code several times slower (more so on a loaded machine).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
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

// How many times longer than on an idle machine a child program may take now: the sanitizer
// build's factor times the load per processor (at least 1, at most 4). Read afresh at each call,
// so that a child's alarm and its parent's limit, set close together, agree.
inline int slowdown() {
  double load = 0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  const double processors = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return kSanitizerSlowdown * static_cast<int>(std::clamp(std::ceil(load / processors), 1.0, 4.0));
}

// `bound` as this build and the machine's load now need it: for the limits that only catch a hang
// (a child's alarm, the time its parent gives it).
template <class Rep, class Period>
auto patient(std::chrono::duration<Rep, Period> bound) {
  return bound * slowdown();
}

// Ends this process with SIGALRM once patient(`bound`) has passed (alarm()).
inline void alarmAfter(std::chrono::seconds bound) { ::alarm(static_cast<unsigned>(patient(bound).count())); }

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
