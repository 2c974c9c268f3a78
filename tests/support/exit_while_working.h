#pragma once
// Ends a child process with exit(0) while two threads run an engine's work, as a program that
// returns from main, or calls exit from one of its threads, while others still transcribe or
// speak. What the child sets up is never destroyed by the child itself (only exit destroys
// anything), so whatever goes wrong is exit's doing.
//
//   testing::expectCleanExitWhileWorking("vad", [] {
//     auto* vad = new VadManager(...);               // made once, before the workers start
//     return [vad] { vad->process(samples); };       // one call; two threads loop on it
//   });
//
// Each run is a child of its own (guarded_child.h): exit from the main thread and from a third
// thread, at moments spread from the workers' first call onwards. The child must end with status
// 0 every time; a worker's call that fails once exit has begun ends its loop quietly.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/guarded_child.h"

namespace vornic::testing {

enum class ExitFrom { mainThread, anotherThread };

inline std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Two threads loop on the work until a call fails, and write that failure as "exit probe worker
// N: <error>"; `begun`, when given, counts those that began their first call (or never could).
// The work is made to last: it may be read while exit runs.
inline void startTwoWorkers(const std::function<void()>* work, std::atomic<int>* begun = nullptr) {
  for (int w = 0; w < 2; ++w) {
    std::thread([work, w, begun] {
      bool first = true;
      try {
        for (;;) {
          if (first && begun) ++*begun;
          first = false;
          (*work)();
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "exit probe worker %d: %s\n", w, e.what());
      }
      if (first && begun) ++*begun;
    }).detach();
  }
}

// Exit ended the child well inside its bound: exit never gave up waiting for work.
inline void expectExitDidNotRunOutOfTime(const std::string& key, const GuardedChild& child) {
  EXPECT_EQ(child.log.find("Vornic: exit waited"), std::string::npos) << key << "\n" << child.log;
}

// The child ended by exit(0), and every worker that stopped was told the process is exiting.
inline void expectEndedByExit(const std::string& key, const GuardedChild& child) {
  EXPECT_EQ(describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
  expectExitDidNotRunOutOfTime(key, child);
  for (size_t at = child.log.find("exit probe worker "); at != std::string::npos;
       at = child.log.find("exit probe worker ", at + 1)) {
    const std::string line = child.log.substr(at, child.log.find('\n', at) - at);
    EXPECT_NE(line.find("the process is exiting"), std::string::npos) << key << ": " << line;
  }
}

// In the child: sets up, starts two workers looping on the work, and once both have begun their
// first call and `delay` has passed, calls exit(0) from the chosen thread. Never returns.
[[noreturn]] inline void exitWhileTwoThreadsWork(const std::function<std::function<void()>()>& setUp, ExitFrom from,
                                                 std::chrono::microseconds delay) {
  // Made to last: the work may read it while exit runs.
  static std::atomic<int> begun{0};
  startTwoWorkers(new std::function<void()>(setUp()), &begun);
  for (int i = 0; i < 12000 && begun.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(delay);
  if (from == ExitFrom::mainThread) std::exit(0);
  std::thread([] { std::exit(0); }).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Runs `runs` children for each thread exit may come from (VORNIC_EXIT_RUNS, when set, for a
// longer measurement), exit coming at another moment in each (0 to about half a second into the
// work), and expects each to end with status 0, every worker that stopped having stopped for the
// exiting error.
inline void expectCleanExitWhileWorking(const std::string& name, const std::function<std::function<void()>()>& setUp,
                                        int runs = 6) {
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (const ExitFrom from : {ExitFrom::mainThread, ExitFrom::anotherThread}) {
    for (int run = 0; run < runs; ++run) {
      const std::string key = fmt::format("{}: exit from {} at moment {}", name,
                                          from == ExitFrom::mainThread ? "main" : "another thread", run);
      const auto delay = std::chrono::microseconds(runs > 1 ? run * run * 500000 / ((runs - 1) * (runs - 1)) : 0);
      const GuardedChild child = runGuardedChild(
          key, [&]() -> std::string { exitWhileTwoThreadsWork(setUp, from, delay); }, std::chrono::seconds(120));
      EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
      if (!child.finished) continue;
      expectEndedByExit(key, child);
    }
  }
}

}  // namespace vornic::testing
