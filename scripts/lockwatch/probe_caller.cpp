// The lock-watch lane's own check, its caller half: built instrumented as a test program is.
// Its own lock held while it calls its own helper is its business, not a place, as is its own
// call from a part of its code the compiler split off.
#include <cstdio>
#include <mutex>

#include "probe_toolkit.h"

namespace {
int calls = 0;
__attribute__((noinline)) void count() { ++calls; }

struct CallersSetting : vornic::probe::Setting {
  __attribute__((noinline)) int value() const override {
    count();
    return 7;
  }
};
}  // namespace

// The caller's code in the toolkit's namespace, with a cold path the compiler splits off: what that
// part calls is still called by the caller.
namespace vornic::probe_caller {
__attribute__((cold, noinline)) void rarely() { std::fputs("", stderr); }
__attribute__((noinline)) void withColdPath(bool rare) {
  if (rare) {
    rarely();
    count();
  }
}
}  // namespace vornic::probe_caller

int main() {
  vornic::probe::Toolkit toolkit;
  CallersSetting setting;
  toolkit.callbackUnderLock([] {
    count();
    vornic::probe_caller::withColdPath(true);
  });
  toolkit.overrideUnderLock(setting);
  toolkit.callbackOnce([] { count(); });
  vornic::probe::Channel<int> channel;
  channel.handOverUnderLock([](const int&) { count(); }, 1);
  toolkit.callbackAfterLock([] { count(); });
  toolkit.overrideAfterLock(setting);
  std::mutex own;
  {
    std::lock_guard lock(own);
    count();
  }
  std::printf("probe: %d calls\n", calls);
  return calls == 8 ? 0 : 1;
}
