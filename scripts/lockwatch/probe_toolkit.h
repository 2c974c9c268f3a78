#pragma once
// The toolkit half of the lock-watch lane's own check (probe_toolkit.cpp).
#include <functional>
#include <mutex>

namespace vornic::probe {

struct Setting {
  virtual ~Setting() = default;
  virtual int value() const { return 0; }
};

class Toolkit {
 public:
  void callbackUnderLock(const std::function<void()>& callback);
  int overrideUnderLock(const Setting& setting);
  // The caller's callback run once, inside std::call_once.
  void callbackOnce(const std::function<void()>& callback);
  void callbackAfterLock(const std::function<void()>& callback);
  int overrideAfterLock(const Setting& setting);

 private:
  std::mutex mutex_;
  std::once_flag once_;
};

// A template of the toolkit's headers: made in the caller's program, its lock is still the
// toolkit's (as AsyncStream's is).
template <class T>
class Channel {
 public:
  __attribute__((noinline)) void handOverUnderLock(const std::function<void(const T&)>& handler, const T& value) {
    std::lock_guard lock(mutex_);
    handler(value);
  }

 private:
  std::mutex mutex_;
};

}  // namespace vornic::probe
