#pragma once
// Timed attempts to take a lock, as the engines' waits that end at exit make them.
//
// An attempt waits on the steady clock, so a step of the system clock neither lengthens nor
// shortens it. ThreadSanitizer builds are the exception: the standard library takes a steady
// wait through pthread_mutex_clocklock and pthread_rwlock_clock*lock, which ThreadSanitizer does
// not intercept; it would never see the lock taken, report its unlock and the accesses it orders,
// and miss real races under it. There the attempt takes a system-clock deadline instead
// (pthread_mutex_timedlock, pthread_rwlock_timed*lock, which it does see). Either way the lock is
// taken as soon as it is free.
#include <chrono>

namespace vornic::TimedLock {

// Takes `lockable` (a timed mutex, or a std::unique_lock or std::shared_lock of one) if it is or
// becomes free within `wait`.
template <class Lockable>
bool tryFor(Lockable& lockable, std::chrono::milliseconds wait) {
#if defined(__SANITIZE_THREAD__)
  return lockable.try_lock_until(std::chrono::system_clock::now() + wait);
#else
  return lockable.try_lock_for(wait);
#endif
}

// Takes a shared timed mutex for reading if it is or becomes free within `wait`.
template <class SharedMutex>
bool trySharedFor(SharedMutex& mutex, std::chrono::milliseconds wait) {
#if defined(__SANITIZE_THREAD__)
  return mutex.try_lock_shared_until(std::chrono::system_clock::now() + wait);
#else
  return mutex.try_lock_shared_for(wait);
#endif
}

}  // namespace vornic::TimedLock
