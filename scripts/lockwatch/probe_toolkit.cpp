// The lock-watch lane's own check, its toolkit half: built as a toolkit library
// (libvornic_probe.a, not instrumented), it runs a caller's callback and a caller's override
// with its lock held, a callback inside std::call_once, and the first two once more after letting
// the lock go. None is marked as caller code: the lane must find each by where it lives.
#include "probe_toolkit.h"

namespace vornic::probe {

void Toolkit::callbackUnderLock(const std::function<void()>& callback) {
  std::lock_guard lock(mutex_);
  callback();
}
int Toolkit::overrideUnderLock(const Setting& setting) {
  std::lock_guard lock(mutex_);
  return setting.value();
}
void Toolkit::callbackOnce(const std::function<void()>& callback) { std::call_once(once_, callback); }
void Toolkit::callbackAfterLock(const std::function<void()>& callback) {
  { std::lock_guard lock(mutex_); }
  callback();
}
int Toolkit::overrideAfterLock(const Setting& setting) {
  const int value = setting.value();
  std::lock_guard lock(mutex_);
  return value;
}

}  // namespace vornic::probe
