#pragma once
// Exit as real programs reach it while two threads run an engine's work (see
// exit_while_working.h for the work and how a child's end is judged):
//
//   - Ctrl-C in a command-line program's usual shape: a signal thread (sigwait) calls exit(130)
//     while main and a second thread work; main's call fails with the exiting error, main reports
//     it and returns 1 from main, a second exit. The program must end with status 130.
//   - A host whose log observer writes the host's own log under the host's lock, and whose fatal
//     path writes its last line and calls exit(0) holding that lock: the logger's thread then
//     waits in the observer for the exiting thread, and so does a worker whose callback writes
//     the host's log (hostLog). The program must end with status 0.
//   - A host whose own recogniser (or other object a toolkit wrapper runs) writes the host's log
//     under that lock: a thread in there waits for the exiting thread. The program must end with
//     status 0, its exit handler run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/exit_while_working.h"
#include "tests/support/guarded_child.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"

namespace vornic::testing {

namespace host_detail {
inline int runsFromEnvironment(int runs) {
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  return runs;
}
inline std::chrono::microseconds moment(int run, int runs) {
  return std::chrono::microseconds(runs > 1 ? run * run * 500000 / ((runs - 1) * (runs - 1)) : 0);
}
}  // namespace host_detail

// The host's own log, as a caller's handler or callback writes it: under the host's lock (the
// observer the host set, called directly rather than through the toolkit's log), after some slow
// work of its own, so that exit often finds a thread inside it.
inline std::function<void(const std::string&)> hostLog(std::string caller = "handler") {
  auto observer = AppLogger::setObserver(nullptr);
  AppLogger::setObserver(observer);
  return [observer, caller](const std::string& line) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (observer) observer(AppLogger::Level::info, "host", caller, line);
  };
}

// A row of an engine's exit table: what two threads do, made in the child.
struct ExitWork {
  std::string name;
  std::function<std::function<void()>()> setUp;
};
inline void PrintTo(const ExitWork& work, std::ostream* out) { *out << work.name; }
inline std::string exitWorkName(const ::testing::TestParamInfo<ExitWork>& info) { return info.param.name; }

// What a return from main does: the C library's own exit, reached without passing the toolkit's
// (a return from main calls it inside the C library).
[[noreturn]] inline void returnFromMain(int status) {
  void* library = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  auto* cLibraryExit = library ? reinterpret_cast<void (*)(int)>(::dlsym(library, "exit")) : nullptr;
  if (cLibraryExit) cLibraryExit(status);
  std::_Exit(99);
}

// The Ctrl-C program, run on the main thread of a child.
[[noreturn]] inline void ctrlCProgram(const std::function<std::function<void()>()>& setUp,
                                      std::chrono::microseconds delay) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);  // every thread made from here on too
  std::thread([interrupt] {
    int signal = 0;
    sigwait(&interrupt, &signal);
    std::exit(130);
  }).detach();
  // Made to last: the work may read it while exit runs.
  auto* work = new std::function<void()>(setUp());
  static std::atomic<int> begun{0};
  std::thread([work] {
    ++begun;
    try {
      for (;;) (*work)();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit probe worker 1: %s\n", e.what());
    }
  }).detach();
  std::thread([delay] {
    for (int i = 0; i < 12000 && begun.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), SIGINT);
  }).detach();
  ++begun;
  try {
    for (;;) (*work)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
  }
  returnFromMain(1);  // a second exit while the first is under way
}

// The Ctrl-C program, as many children with the signal at other moments: each must end with
// status 130.
inline void expectCtrlCEndsWithItsStatus(const std::string& name, const std::function<std::function<void()>()>& setUp,
                                         int runs = 6) {
  runs = host_detail::runsFromEnvironment(runs);
  for (int run = 0; run < runs; ++run) {
    const std::string key = fmt::format("{}: Ctrl-C at moment {}", name, run);
    const auto delay = host_detail::moment(run, runs);
    const GuardedChild child = runGuardedChild(
        key, [&]() -> std::string { ctrlCProgram(setUp, delay); }, std::chrono::seconds(120));
    EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
    if (!child.finished) continue;
    EXPECT_EQ(describeWaitStatus(child.status), "exit status 130") << key << "\n" << child.log;
    expectExitDidNotRunOutOfTime(key, child);
    for (size_t at = child.log.find("exit probe worker "); at != std::string::npos;
         at = child.log.find("exit probe worker ", at + 1)) {
      const std::string line = child.log.substr(at, child.log.find('\n', at) - at);
      EXPECT_NE(line.find("the process is exiting"), std::string::npos) << key << ": " << line;
    }
  }
}

// The host whose fatal path exits holding the lock its log observer takes, from the main thread
// and from another, as many children: each must end with status 0.
inline void expectCleanExitFromAHostHoldingItsLock(const std::string& name,
                                                   const std::function<std::function<void()>()>& setUp,
                                                   int runs = 6) {
  runs = host_detail::runsFromEnvironment(runs);
  for (const ExitFrom from : {ExitFrom::mainThread, ExitFrom::anotherThread}) {
    for (int run = 0; run < runs; ++run) {
      const std::string key = fmt::format("{}: the host exits holding its log's lock from {} at moment {}", name,
                                          from == ExitFrom::mainThread ? "main" : "another thread", run);
      const auto delay = host_detail::moment(run, runs);
      const GuardedChild child = runGuardedChild(
          key,
          [&]() -> std::string {
            static auto* hostLock = new std::mutex;
            AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string& category,
                                      std::string_view message) {
              std::lock_guard lock(*hostLock);
              std::fprintf(stderr, "host log: [%s] %.*s\n", category.c_str(), static_cast<int>(message.size()),
                           message.data());
            });
            static std::atomic<int> begun{0};
            startTwoWorkers(new std::function<void()>(setUp()), &begun);
            for (int i = 0; i < 12000 && begun.load() < 2; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(delay);
            const auto fatal = [] {
              hostLock->lock();
              std::fprintf(stderr, "host log: fatal, exiting\n");
              std::exit(0);
            };
            if (from == ExitFrom::mainThread) fatal();
            std::thread(fatal).detach();
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
          },
          std::chrono::seconds(120));
      EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
      if (!child.finished) continue;
      expectEndedByExit(key, child);
    }
  }
}

// A host whose own recogniser, run by a toolkit wrapper, writes the host's log under the host's
// lock, and whose fatal path takes that lock and exits (from main, or from another thread) while a
// thread is in the recogniser, waiting for it. A row starts that thread, handing the recogniser
// `recognise`, and may return what a program-long thread of the host (joined as exit destroys it)
// does meanwhile.
struct RecogniserHost {
  std::string name;
  std::function<std::function<void()>(void (*recognise)())> start;
};

inline void PrintTo(const RecogniserHost& row, std::ostream* out) { *out << row.name; }

// Each run must end by exit with status 0 well inside its bound, the host's exit handler (its
// save) having run, and every thread that stopped having stopped for the exiting error.
inline void expectExitGoesOnWithoutTheHostsRecogniser(const RecogniserHost& row, int runs = 4) {
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (int run = 0; run < runs; ++run) {
    const bool fromMain = run % 2 == 0;
    const std::string key =
        row.name + (fromMain ? ": exit from main" : ": exit from another thread") + ", run " + std::to_string(run);
    const GuardedChild child = runGuardedChild(
        key,
        [&]() -> std::string {
          // Exit waiting for the recogniser would wait its whole bound: a shorter one shows it sooner.
          ExitRule::setWaits({ExitRule::waits().callerCodeWait, std::chrono::seconds(20)});
          static auto* hostLock = new std::mutex;
          static std::atomic<bool> recognising{false};
          static std::atomic<bool> hostThreadWaits{false};
          std::atexit([] { std::fprintf(stderr, "host saved its state\n"); });
          const auto fatal = [&row] {
            hostLock->lock();
            const std::function<void()> meanwhile = row.start([] {
              recognising = true;
              std::lock_guard lock(*hostLock);
              std::fprintf(stderr, "host log: recognised\n");
            });
            while (!recognising.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Made after the handler: exit joins it before the handler runs.
            static std::optional<std::jthread> hostThread;
            if (meanwhile)
              hostThread.emplace([meanwhile] {
                try {
                  hostThreadWaits = true;
                  meanwhile();
                } catch (const std::exception& e) {
                  std::fprintf(stderr, "exit probe worker 1: %s\n", e.what());
                }
              });
            while (meanwhile && !hostThreadWaits.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Into their waits.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::fprintf(stderr, "host log: fatal, exiting\n");
            std::exit(0);
          };
          if (fromMain) fatal();
          std::thread(fatal).detach();
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
    if (!child.finished) continue;
    EXPECT_EQ(child.report, "") << key;
    expectEndedByExit(key, child);
    EXPECT_NE(child.log.find("host saved its state"), std::string::npos)
        << key << ": the host's exit handler did not run\n"
        << child.log;
  }
}

}  // namespace vornic::testing
