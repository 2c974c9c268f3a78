#pragma once
// Whether an object is still alive, for a thread back from caller code the object ran. Exit never
// waits for caller code that runs no model, and may destroy an object that lives for the program
// while that code runs: the call copies the object's shared Lifetime before the caller's code
// and, back from it, touches the object only while it holds the lock touch() gives.
#include <mutex>

namespace vornic {

class Lifetime {
 public:
  // Held while the caller touches the object, which is not destroyed meanwhile; holds nothing
  // (false) once the object was destroyed.
  std::unique_lock<std::mutex> touch() {
    std::unique_lock lock(mutex_);
    if (destroyed_) lock.unlock();
    return lock;
  }

  // Called first by the object's destructor: waits for a thread still touching it.
  void end() {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
  }

 private:
  std::mutex mutex_;
  bool destroyed_ = false;
};

}  // namespace vornic
