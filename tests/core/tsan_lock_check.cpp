// Shows that ThreadSanitizer sees the engines' locks taken and released. Two threads write one
// value: one under a lock taken as the engines take theirs, the other under it too (guarded) or
// not (unguarded). Nothing else orders the two writes, so ThreadSanitizer reports a data race
// for the unguarded run and nothing for the guarded one, unless it cannot see the lock.
//   vornic_tsan_lock_check timed|recursive|shared guarded|unguarded
#include <barrier>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "vornic/core/exit_rule.h"
#include "vornic/core/timed_lock.h"

namespace {
using namespace std::chrono_literals;
using namespace vornic;

int guardedValue = 0;

[[noreturn]] void throwExiting() { throw std::runtime_error("the process is exiting"); }

// An engine's own lock inside model work. Each thread's work ends only once both have written,
// so that the exit rule's own bookkeeping orders neither write before the other.
template <class Mutex>
void engineLock(bool guarded) {
  Mutex mutex;
  std::barrier bothWrote(2);
  const auto write = [&](bool locked) {
    ExitRule::ModelWork work(throwExiting);
    {
      std::unique_lock<Mutex> lock;
      if (locked) lock = ExitRule::lockFor(mutex, work);
      ++guardedValue;
    }
    bothWrote.arrive_and_wait();
  };
  std::thread first(write, true), second(write, guarded);
  first.join();
  second.join();
}

// A reader beside a writer of a shared timed mutex, as the speaker database and the timeline
// take theirs.
void sharedLock(bool guarded) {
  std::shared_timed_mutex mutex;
  int seen = 0;
  std::thread writer([&] {
    std::unique_lock lock(mutex, std::defer_lock);
    while (!TimedLock::tryFor(lock, 20ms)) {
    }
    ++guardedValue;
  });
  std::thread reader([&] {
    if (!guarded) {
      seen = guardedValue;
      return;
    }
    while (!TimedLock::trySharedFor(mutex, 20ms)) {
    }
    seen = guardedValue;
    mutex.unlock_shared();
  });
  writer.join();
  reader.join();
  std::printf("read %d\n", seen);
}
}  // namespace

int main(int argc, char** argv) {
  std::string kind = argc == 3 ? argv[1] : "";
  const std::string mode = argc == 3 ? argv[2] : "";
  if (mode != "guarded" && mode != "unguarded") kind.clear();
  const bool guarded = mode == "guarded";
  if (kind == "timed")
    engineLock<std::timed_mutex>(guarded);
  else if (kind == "recursive")
    engineLock<std::recursive_timed_mutex>(guarded);
  else if (kind == "shared")
    sharedLock(guarded);
  else {
    std::fprintf(stderr, "usage: vornic_tsan_lock_check timed|recursive|shared guarded|unguarded\n");
    return 2;
  }
  std::printf("wrote %d\n", guardedValue);
  return 0;
}
