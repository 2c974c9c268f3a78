// The lock-watch lane's own check, its toolkit half: built as a toolkit library
// (libvornic_probe.a, not instrumented), it runs a caller's callback and a caller's override
// with its lock held, and each once more after letting the lock go. Neither is marked as caller
// code: the lane must find both by where they live.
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
