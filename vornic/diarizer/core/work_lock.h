#pragma once
// The lock of an object whose calls run model work (vornic/core/exit_rule.h). Its holder may call
// back into user code with it held (a progress callback, a log observer), and that code may call
// exit: a call waiting for the lock then ends at exit with its exiting error, rather than keeping
// exit waiting for it for ever.
#include <chrono>
#include <mutex>

#include "vornic/core/exit_rule.h"

namespace vornic {

template <class TimedMutex>
std::unique_lock<TimedMutex> lockForModelWork(TimedMutex& mutex, const ExitRule::ModelWork& work) {
  std::unique_lock lock(mutex, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) work.step();
  return lock;
}

}  // namespace vornic
