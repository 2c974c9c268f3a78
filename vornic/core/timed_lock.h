#pragma once
// Timed attempts to take a lock, as the engines' waits that end at exit make them.
//
// The standard library takes a timed mutex for a span (try_lock_for) or by a steady-clock
// deadline through pthread_mutex_clocklock and pthread_rwlock_clock*lock, which ThreadSanitizer
// does not intercept: it then never sees the lock taken, reports its unlock and the accesses it
// orders, and would miss real races under it. A system-clock deadline goes through
// pthread_mutex_timedlock and pthread_rwlock_timed*lock, which it does see. Either way the lock
// is taken as soon as it is free. A jump of the system clock only lengthens or shortens the one
// attempt it falls in, so a caller that loops to check for exit checks later or sooner.
#include <chrono>

namespace vornic::TimedLock {

// Takes `lockable` (a timed mutex, or a std::unique_lock or std::shared_lock of one) if it is or
// becomes free within `wait`.
template <class Lockable>
bool tryFor(Lockable& lockable, std::chrono::milliseconds wait) {
  return lockable.try_lock_until(std::chrono::system_clock::now() + wait);
}

// Takes a shared timed mutex for reading if it is or becomes free within `wait`.
template <class SharedMutex>
bool trySharedFor(SharedMutex& mutex, std::chrono::milliseconds wait) {
  return mutex.try_lock_shared_until(std::chrono::system_clock::now() + wait);
}

}  // namespace vornic::TimedLock
