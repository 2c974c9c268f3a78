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
  void callbackAfterLock(const std::function<void()>& callback);
  int overrideAfterLock(const Setting& setting);

 private:
  std::mutex mutex_;
};

}  // namespace vornic::probe
