#pragma once
// Ends a child process with exit(0) called from inside an engine's work, as a program does whose
// callback (a progress callback) calls exit, on whichever thread the engine calls it, or whose
// log observer (AppLogger::setObserver, reacting to a message the engine logs) does, on the
// logger's own thread, while a second thread works on the same engine. Exit must not wait for the thread that called it, nor for a thread
// left waiting on something the exiting one holds.
//
//   testing::expectCleanExitFromInsideWork("progress", [](int run, void (*exitOnce)()) {
//     auto* diarizer = ...;                              // made once, before the workers start
//     return [=] { diarizer->processComplete(..., [=](...) { if (...) exitOnce(); }); };
//   });
//
// exitOnce() calls exit(0) the first time a thread calls it and returns on any later call; `run`
// counts the children, so that each can pick another moment. As in exit_while_working.h, the
// child must end with status 0, every worker that stopped having stopped for the exiting error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/exit_while_working.h"
#include "tests/support/guarded_child.h"

namespace vornic::testing {

using ExitOnce = void (*)();

inline std::atomic<bool>& exitCalled() {
  static std::atomic<bool> called{false};
  return called;
}

inline void exitOnce() {
  if (exitCalled().exchange(true)) return;
  std::fprintf(stderr, "exit probe: exit called\n");
  std::exit(0);
}

inline void expectCleanExitFromInsideWork(const std::string& name,
                                          const std::function<std::function<void()>(int run, ExitOnce)>& setUp,
                                          int runs = 6) {
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (int run = 0; run < runs; ++run) {
    const std::string key = fmt::format("{}: exit from inside the work, run {}", name, run);
    const GuardedChild child = runGuardedChild(
        key,
        [&]() -> std::string {
          startTwoWorkers(new std::function<void()>(setUp(run, exitOnce)));
          // However long the work takes to call exit: the child's limit ends a child where
          // nothing does, or where exit never ends.
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(child.finished) << key << ": hung ("
                                << (child.log.find("exit probe: exit called") == std::string::npos
                                        ? "nothing called exit"
                                        : "exit did not end")
                                << ")\n"
                                << child.log;
    if (!child.finished) continue;
    // A set-up that throws also ends the child with status 0, with its error as the report.
    EXPECT_EQ(child.report, "") << key;
    expectEndedByExit(key, child);
  }
}

}  // namespace vornic::testing
