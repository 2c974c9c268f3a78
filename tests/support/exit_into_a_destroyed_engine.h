#pragma once
// The host of a thread that exit goes on without, as ordinary programs are: a program-long worker
// (a static std::jthread made at start, joined by exit), an engine made on first use (a
// function-local static, so destroyed by exit before the worker is joined), and caller code of the
// worker's that is slow once the program quits (it posts over the network), then exit(0) from
// main. Exit waits for the worker only its short wait for caller code and then destroys the
// engine; the engine lives in pages made inaccessible right after its destructor (what a reuse of
// its memory does), so a thread that touches it afterwards faults. Back from its caller code, the
// worker must fail at once with the engine's exiting error and unwind without touching the
// engine, and the program end with status 0. A call that runs no model (exit never waited for it)
// instead learns from state it holds that its engine is gone and returns its documented nothing:
// its row expects kTheCallReturned.
//
//   vt::expectNoThreadTouchesADestroyedEngine(
//       "progress callback",
//       [] {
//         const auto models = ...;                         // in the child, before the worker starts
//         return [models] {                                // one call, made again and again
//           static vt::InPages<SortformerDiarizer> diarizer;  // made on first use
//           diarizer->processComplete(..., [](auto...) { vt::slowOnceTheProgramQuits(); });
//         };
//       },
//       "Diarization failed: the process is exiting");
//
// Each run is a child of its own (guarded_child.h) under alarm(); VORNIC_EXIT_RUNS for more runs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/exit_while_working.h"
#include "tests/support/guarded_child.h"
#include "tests/support/patience.h"
#include "vornic/core/exit_rule.h"

namespace vornic::testing {

namespace destroyed_engine_detail {
inline std::atomic<bool> programQuits{false};
inline std::atomic<bool> heldInCallerCode{false};
inline std::atomic<bool> engineDestroyed{false};
inline std::atomic<bool> backFromCallerCode{false};
inline std::atomic<int> calls{0};
}  // namespace destroyed_engine_detail

// The worker's end when its call returned rather than failed.
inline constexpr const char* kTheCallReturned = "the call returned (after the engine was destroyed)";

// An engine in pages of its own, made inaccessible once its destructor has run.
template <class Engine>
class InPages {
 public:
  template <class... Args>
  explicit InPages(Args&&... args) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (sizeof(Engine) + page - 1) / page * page;
    pages_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages_ == MAP_FAILED) throw std::bad_alloc();
    engine_ = new (pages_) Engine(std::forward<Args>(args)...);
  }
  ~InPages() {
    engine_->~Engine();
    ::mprotect(pages_, size_, PROT_NONE);
    std::fprintf(stderr, "exit probe: the engine is destroyed\n");
    destroyed_engine_detail::engineDestroyed = true;
  }
  InPages(const InPages&) = delete;
  InPages& operator=(const InPages&) = delete;
  Engine* operator->() const { return engine_; }
  Engine& operator*() const { return *engine_; }

 private:
  void* pages_ = nullptr;
  size_t size_ = 0;
  Engine* engine_ = nullptr;
};

// The worker's caller code (a callback, a handler, a predicate, a recogniser of its own): once
// the program quits, the first call is slow, and comes back only after exit has destroyed the
// engine (or after a minute, when exit never does).
inline void slowOnceTheProgramQuits() {
  namespace d = destroyed_engine_detail;
  if (!d::programQuits.load() || d::heldInCallerCode.exchange(true)) return;
  std::fprintf(stderr, "exit probe: the worker's caller code is slow\n");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!d::engineDestroyed.load() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::fprintf(stderr, "exit probe: the worker's caller code is back\n");
  d::backFromCallerCode = true;
}

// What holds the worker while exit goes on.
enum class HeldBy {
  // Its caller code, slow once the program quits: exit waits for it only its short wait.
  callerCode,
  // No caller code: exit cuts the worker's work and waits for the work to end. The program runs on
  // one processor and the worker is put at idle priority as the program quits, so that exit, woken
  // as the work ends, runs on and destroys the engine before the worker unwinds the rest of its call.
  theScheduler,
};

namespace destroyed_engine_detail {
// This thread and every thread made after it, on the first processor it may run on.
inline void onOneProcessor() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}
}  // namespace destroyed_engine_detail

// In the child: the host above. Never returns.
[[noreturn]] inline void hostOfAThreadExitGoesOnWithout(const std::function<std::function<void()>()>& setUp,
                                                        HeldBy heldBy = HeldBy::callerCode) {
  namespace d = destroyed_engine_detail;
  alarmAfter(std::chrono::seconds(90));
  if (heldBy == HeldBy::theScheduler) d::onOneProcessor();
  // Made to last: the worker may call it while exit runs.
  auto* work = new std::function<void()>(setUp());
  // The worker makes the engine only once the jthread is made, so that exit destroys the engine
  // first and joins the worker after, as in the host.
  static std::atomic<bool> workerMade{false};
  static std::jthread worker([work](std::stop_token stop) {
    while (!workerMade.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
      while (!stop.stop_requested()) {
        const bool quitting = d::programQuits.load();
        (*work)();
        ++d::calls;
        // Called again after that, it would be the program that uses what exit destroyed.
        if (d::backFromCallerCode.load() || quitting) {
          std::fprintf(stderr, "exit probe worker 0: the call returned (%s)\n",
                       d::engineDestroyed.load() ? "after the engine was destroyed" : "first");
          return;
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit probe worker 0: %s (%s)\n", e.what(),
                   d::engineDestroyed.load() ? "unwound after the engine was destroyed" : "unwound first");
    }
  });
  workerMade = true;
  while (d::calls.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d::programQuits = true;
  if (heldBy == HeldBy::callerCode)
    while (!d::heldInCallerCode.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (heldBy == HeldBy::theScheduler) {
    // Only now: at idle priority from the start, the worker's first call could starve on a busy
    // machine.
    const sched_param idle{};
    ::pthread_setschedparam(worker.native_handle(), SCHED_IDLE, &idle);
  }
  std::exit(0);
}

// Runs the host in as many children: each must end with status 0, its engine destroyed before
// its worker came back, and the worker ended as `exitingError` says (an error, or kTheCallReturned).
// With HeldBy::theScheduler the order cannot be shown, only made likely: the worker's end line
// says whether it unwound after the engine was destroyed.
inline void expectNoThreadTouchesADestroyedEngine(const std::string& name,
                                                  const std::function<std::function<void()>()>& setUp,
                                                  const std::string& exitingError, int runs = 4,
                                                  HeldBy heldBy = HeldBy::callerCode) {
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (int run = 0; run < runs; ++run) {
    const std::string key = fmt::format("{}: back into a destroyed engine, run {}", name, run);
    const GuardedChild child = runGuardedChild(
        key, [&]() -> std::string { hostOfAThreadExitGoesOnWithout(setUp, heldBy); }, std::chrono::seconds(150));
    EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
    if (!child.finished) continue;
    EXPECT_EQ(describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
    expectExitDidNotRunOutOfTime(key, child);
    const size_t destroyed = child.log.find("exit probe: the engine is destroyed");
    const size_t back = child.log.find("exit probe: the worker's caller code is back");
    if (heldBy == HeldBy::callerCode) {
      EXPECT_TRUE(destroyed != std::string::npos && back != std::string::npos && destroyed < back)
          << key << ": the worker was not back after its engine was destroyed\n"
          << child.log;
    }
    const size_t at = child.log.find("exit probe worker 0: ");
    const std::string line = at == std::string::npos ? "" : child.log.substr(at, child.log.find('\n', at) - at);
    EXPECT_NE(line.find(exitingError), std::string::npos) << key << ": the worker's end: " << line << "\n" << child.log;
  }
}

}  // namespace vornic::testing
