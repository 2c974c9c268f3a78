#include "vornic/core/app_logger.h"

#include "tests/support/log_recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/exit_while_working.h"
#include "tests/support/guarded_child.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/async_stream.h"
#include "vornic/core/exit_rule.h"

namespace vornic {
namespace {

// Redirects a file descriptor into a temporary file for the life of the object.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), path_(dir_ / "capture") {
    fflush(nullptr);
    saved_ = dup(fd_);
    int file = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(file, fd_);
    close(file);
  }
  ~CapturedFd() { restore(); }
  std::string text() {
    restore();
    return testing::readFile(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  testing::TempDir dir_;
  int fd_;
  int saved_ = -1;
  std::filesystem::path path_;
};

TEST(AppLoggerTest, LevelsFromRawValues) {
  for (int raw = 0; raw <= 5; ++raw) EXPECT_TRUE(AppLogger::levelFromRawValue(raw).has_value());
  EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
  EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
  EXPECT_EQ(AppLogger::levelWord(AppLogger::Level::warning), "WARN");
  EXPECT_EQ(AppLogger::levelWord(AppLogger::Level::fault), "FAULT");
}

TEST(AppLoggerTest, OnlyWarningsAndWorseReachStandardError) {
  AppLogger logger("AudioConverter");
  CapturedFd err(STDERR_FILENO);
  logger.debug("dbg");
  logger.info("inf");
  logger.notice("note");
  logger.warning("careful");
  logger.error("");
  logger.fault("two\nlines");
  std::string text = err.text();
  std::regex line(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[WARN\] \[Vornic\.AudioConverter\] careful\n)"
                  R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[ERROR\] \[Vornic\.AudioConverter\] \n)"
                  R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[FAULT\] \[Vornic\.AudioConverter\] two\nlines\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(AppLoggerTest, WarningsEchoEvenWhenSystemLogTakesNothing) {
  AppLogger::setSystemLogLevel(AppLogger::Level::fault);
  EXPECT_FALSE(AppLogger::isSystemLogEnabled(AppLogger::Level::error));
  AppLogger logger("X");
  CapturedFd err(STDERR_FILENO);
  logger.warning("still here");
  EXPECT_NE(err.text().find("[WARN] [Vornic.X] still here"), std::string::npos);
  AppLogger::setSystemLogLevel(AppLogger::Level::info);
  EXPECT_FALSE(AppLogger::isSystemLogEnabled(AppLogger::Level::debug));
}

TEST(AppLoggerTest, DefaultSubsystemIsReadAtCreation) {
  AppLogger before("A");
  EXPECT_EQ(before.subsystem(), "com.tessaro");
  AppLogger::defaultSubsystem = "org.example";
  AppLogger after("B");
  EXPECT_EQ(before.subsystem(), "com.tessaro");
  EXPECT_EQ(after.subsystem(), "org.example");
  AppLogger::defaultSubsystem = "com.tessaro";
  EXPECT_EQ(AppLogger("com.vornic.tts", "Kokoro").subsystem(), "com.vornic.tts");
}

TEST(AppLoggerTest, ClosedStandardErrorReportsOnStandardOutput) {
  AppLogger logger("Y");
  CapturedFd out(STDOUT_FILENO);
  int saved = dup(STDERR_FILENO);
  close(STDERR_FILENO);
  logger.warning("lost");
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(out.text().rfind("Failed to write to stderr: ", 0), 0u);
}

TEST(AppLoggerTest, ObserverSeesEveryLevelUntilRemoved) {
  vornic::testing::LogRecorder recorder;
  AppLogger logger("sub", "Cat");
  logger.debug("quiet detail");
  logger.warning("loud");
  auto lines = recorder.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, AppLogger::Level::debug);
  EXPECT_EQ(lines[0].subsystem, "sub");
  EXPECT_EQ(lines[0].category, "Cat");
  EXPECT_TRUE(recorder.contains(AppLogger::Level::warning, "loud"));
  EXPECT_FALSE(recorder.contains(AppLogger::Level::info, "loud"));
}

TEST(AppLoggerTest, SystemLogOnlyLoggerNeverWritesStandardErrorButIsObserved) {
  vornic::testing::LogRecorder recorder;
  AppLogger logger = AppLogger::systemLogOnly("Vornic", "Quiet");
  EXPECT_FALSE(logger.echoesToConsole());
  EXPECT_TRUE(AppLogger("Loud").echoesToConsole());
  CapturedFd err(STDERR_FILENO);
  logger.error("kept off the terminal");
  logger.fault("also off");
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(recorder.contains(AppLogger::Level::error, "kept off the terminal"));
  EXPECT_EQ(recorder.lines().front().subsystem, "Vornic");
  EXPECT_EQ(recorder.lines().front().category, "Quiet");
}

// The observer sees every line on one thread of the logger's own, never a thread that logs, in
// the order the lines were logged (here by four threads, each line numbered as it is logged).
TEST(AppLoggerTest, TheObserverSeesLinesOnItsOwnThreadInTheOrderTheyWereLogged) {
  struct Seen {
    std::thread::id thread;
    std::string message;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  const auto previous = AppLogger::setObserver(
      [&](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
        std::lock_guard lock(mutex);
        seen.push_back({std::this_thread::get_id(), std::string(message)});
      });
  const AppLogger logger("sub", "Order");
  std::mutex order;
  int next = 0;
  std::vector<std::thread::id> loggers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard lock(order);
        logger.info(std::to_string(next++));
      }
    });
    loggers.push_back(threads.back().get_id());
  }
  loggers.push_back(std::this_thread::get_id());
  for (auto& thread : threads) thread.join();
  AppLogger::flush();
  AppLogger::setObserver(previous);
  ASSERT_EQ(seen.size(), 200u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].message, std::to_string(i));
    EXPECT_EQ(seen[i].thread, seen[0].thread);
  }
  EXPECT_EQ(std::find(loggers.begin(), loggers.end(), seen[0].thread), loggers.end());
}

// A log call made under a lock only queues the line: an observer that is slow, or waits for that
// very lock (a host's observer that takes the host's lock), holds up no thread that logs. Warnings
// still reach standard error at once, on the thread that logs. Before, the observer ran on the
// logging thread: the call waited for the observer, which waited for the lock (a deadlock).
TEST(AppLoggerTest, ALogCallUnderALockNeverWaitsForTheObserver) {
  const auto child = testing::runGuardedChild("under a lock", []() -> std::string {
    static std::mutex* hostLock = new std::mutex;
    static std::atomic<int> seen{0};
    AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view) {
      std::lock_guard lock(*hostLock);
      ++seen;
    });
    const AppLogger logger("sub", "Locked");
    std::string report;
    {
      std::lock_guard lock(*hostLock);
      CapturedFd err(STDERR_FILENO);
      logger.info("one");
      logger.warning("two");
      logger.error("three");
      const std::string text = err.text();
      report += "logged under the lock, observer saw " + std::to_string(seen.load()) + "; ";
      report += text.find("[WARN] [Vornic.Locked] two\n") != std::string::npos &&
                        text.find("[ERROR] [Vornic.Locked] three\n") != std::string::npos
                    ? "warnings on standard error; "
                    : "no warnings on standard error: " + text + "; ";
    }
    AppLogger::flush();
    return report + "then saw " + std::to_string(seen.load());
  }, std::chrono::seconds(30));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  EXPECT_EQ(child.report, "logged under the lock, observer saw 0; warnings on standard error; then saw 3");
}

// flush() returns once every line logged before it has been handed over, however slow the
// observer. setObserver() hands the lines logged before it to the observer it replaces, returns
// that observer, which runs no more, and destroys nothing under the logger's lock: an observer
// whose captures log as they are destroyed, replaced from inside itself, does not deadlock.
TEST(AppLoggerTest, FlushAndSetObserverWaitForTheLinesLoggedBefore) {
  const auto child = testing::runGuardedChild("flush", []() -> std::string {
    const AppLogger logger("sub", "Flush");
    static std::atomic<int> first{0}, second{0};
    AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ++first;
    });
    for (int i = 0; i < 5; ++i) logger.info("slow");
    AppLogger::flush();
    std::string report = "flushed " + std::to_string(first.load()) + "; ";
    for (int i = 0; i < 3; ++i) logger.info("before the swap");
    auto replaced = AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&,
                                              std::string_view) { ++second; });
    report += "the replaced one saw " + std::to_string(first.load()) + "; ";
    logger.info("after the swap");
    AppLogger::flush();
    report += "then " + std::to_string(first.load()) + " and " + std::to_string(second.load()) + "; ";
    replaced(AppLogger::Level::info, "", "", "");
    report += "handed back " + std::to_string(first.load()) + "; ";
    // Destroyed where the last holder lets go of it: it logs, which takes the logger's lock.
    struct LogsWhenDestroyed {
      ~LogsWhenDestroyed() { AppLogger("sub", "Flush").info("destroyed"); }
    };
    auto captured = std::make_shared<LogsWhenDestroyed>();
    static std::atomic<int> third{0};
    AppLogger::setObserver([captured](AppLogger::Level, const std::string&, const std::string&, std::string_view) {
      ++third;
      AppLogger::setObserver({});
    });
    captured.reset();
    logger.info("replaces itself");
    logger.info("nobody sees this");
    AppLogger::flush();
    return report + "the last saw " + std::to_string(third.load());
  }, std::chrono::seconds(30));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  EXPECT_EQ(child.report,
            "flushed 5; the replaced one saw 8; then 8 and 1; handed back 9; the last saw 1");
}

// At exit the lines already queued go to the observer within exit's short wait for caller code;
// an observer that never answers (it waits for the lock the exiting thread holds) is let go, and
// the process ends with exit's status. A forked child has a logging thread of its own, and holds
// none of the logger's locks when the thread that forked goes on into caller code (a stream's
// termination handler, run by the toolkit): the lock-watch lane sees this row.
TEST(AppLoggerTest, ExitHandsOverQueuedLinesAndLetsGoOfAStuckObserver) {
  for (const std::string how : {"slow", "stuck", "forked"}) {
    const auto child = testing::runGuardedChild(how, [&]() -> std::string {
      ExitRule::setWaits({std::chrono::seconds(how == "slow" ? 20 : 1), std::chrono::seconds(60)});
      static std::mutex* hostLock = new std::mutex;
      static const std::string way = how;
      AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
        if (way == "stuck") std::lock_guard lock(*hostLock);
        if (way == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::fprintf(stderr, "observed %.*s\n", static_cast<int>(message.size()), message.data());
      });
      const AppLogger logger("sub", "Exit");
      if (how == "forked") {
        logger.info("parent");
        AppLogger::flush();
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::alarm(20);
          auto [stream, continuation] = AsyncStream<int>::makeStream();
          stream.setOnTermination([] { std::fprintf(stderr, "handler ran\n"); });
          continuation.finish();
          logger.info("forked child");
          AppLogger::flush();
          std::exit(3);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return testing::describeWaitStatus(status);
      }
      hostLock->lock();
      for (int i = 0; i < 5; ++i) logger.info("line " + std::to_string(i));
      if (how == "stuck") {
        // Logs as exit destroys it: once let go, the stuck observer holds up no later line.
        struct LogsAsItIsDestroyed {
          ~LogsAsItIsDestroyed() {
            for (int i = 0; i < 100; ++i) AppLogger("sub", "Exit").info("destroyed " + std::to_string(i));
          }
        };
        static LogsAsItIsDestroyed logsAsItIsDestroyed;
      }
      std::exit(0);
    }, std::chrono::seconds(60));
    ASSERT_TRUE(child.finished) << how << ": hung\n" << child.log;
    if (how == "forked") {
      EXPECT_EQ(child.report, "exit status 3") << child.log;
      EXPECT_NE(child.log.find("handler ran"), std::string::npos) << child.log;
      EXPECT_NE(child.log.find("observed forked child"), std::string::npos) << child.log;
      continue;
    }
    testing::expectEndedByExit(how, child);
    EXPECT_EQ(child.log.find("observed line 4") != std::string::npos, how == "slow") << how << "\n" << child.log;
  }
}

// An observer that keeps taking lines is not let go at exit, however long the queue takes beside
// exit's short wait for caller code: each line comes within it. Before, exit let the observer go
// that long after it began, and the lines still queued were lost.
TEST(AppLoggerTest, ExitHandsEveryQueuedLineToAnObserverStillTakingThem) {
  const auto child = testing::runGuardedChild("slow queue", []() -> std::string {
    ::alarm(60);
    ExitRule::setWaits({testing::generous(std::chrono::milliseconds(300)), std::chrono::seconds(60)});
    static std::atomic<int> seen{0};
    AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++seen;
      if (message == "line 199") std::fprintf(stderr, "observed %d lines\n", seen.load());
    });
    const AppLogger logger("sub", "Exit");
    for (int i = 0; i < 200; ++i) logger.info("line " + std::to_string(i));
    std::exit(3);
  }, std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 3") << child.log;
  EXPECT_NE(child.log.find("observed 200 lines"), std::string::npos) << child.log;
}

// At most observerQueueLimit lines wait for the observer; those beyond are counted, and the count
// reaches it as a warning just before the next line that gets through.
TEST(AppLoggerTest, LinesBeyondTheQueuesBoundAreCountedForTheObserver) {
  const auto child = testing::runGuardedChild("bound", []() -> std::string {
    static std::promise<void> inFirst, release;
    static std::shared_future<void> released = release.get_future().share();
    static std::vector<std::string> seen;  // only the logging thread writes it before the flush
    AppLogger::setObserver([](AppLogger::Level level, const std::string&, const std::string& category,
                              std::string_view message) {
      if (message == "first") {
        inFirst.set_value();
        released.wait();
      }
      seen.push_back(std::string(AppLogger::levelWord(level)) + " " + category + ": " + std::string(message));
    });
    const AppLogger logger("sub", "Bound");
    logger.info("first");
    inFirst.get_future().wait();
    for (size_t i = 0; i < AppLogger::observerQueueLimit + 7; ++i) logger.info("line " + std::to_string(i));
    release.set_value();
    AppLogger::flush();
    logger.info("after");
    AppLogger::flush();
    std::string report = std::to_string(seen.size()) + " seen;";
    for (size_t i = seen.size() - 3; i < seen.size(); ++i) report += " " + seen[i] + ";";
    return report;
  }, std::chrono::seconds(60));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  const std::string limit = std::to_string(AppLogger::observerQueueLimit);
  EXPECT_EQ(child.report, std::to_string(AppLogger::observerQueueLimit + 3) + " seen; INFO Bound: line " +
                              std::to_string(AppLogger::observerQueueLimit - 1) +
                              "; WARN AppLogger: 7 log lines were dropped: the observer was " + limit +
                              " lines behind; INFO Bound: after;");
}

// Before, the observer was called with the logger's lock held: an observer that logged
// deadlocked its own thread, and a slow one held up every other thread's logging.
TEST(AppLoggerTest, AnObserverMayLogBeSlowOrReplaceItselfWithoutHoldingUpAnyone) {
  const auto child = testing::runGuardedChild("observer", []() -> std::string {
    const AppLogger logger("sub", "Cat");
    std::atomic<int> seen{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    AppLogger::setObserver([&](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
      ++seen;
      if (message == "logs") logger.info("logged by the observer");
      if (message == "slow") released.wait();
    });
    logger.info("logs");
    AppLogger::flush();
    std::string report = "observer that logs returned, saw " + std::to_string(seen.load()) + "; ";
    std::thread slow([&] { logger.info("slow"); });
    while (seen.load() < 2) std::this_thread::yield();
    logger.info("another thread's message");
    report += "logged beside a slow observer; ";
    release.set_value();
    slow.join();
    AppLogger::setObserver([&](AppLogger::Level, const std::string&, const std::string&, std::string_view) {
      AppLogger::setObserver({});
      ++seen;
    });
    logger.info("replaces itself");
    logger.info("no observer any more");
    AppLogger::flush();
    report += "saw " + std::to_string(seen.load());
    return report;
  }, std::chrono::seconds(30));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  EXPECT_EQ(child.report, "observer that logs returned, saw 1; logged beside a slow observer; saw 4");
}

}  // namespace
}  // namespace vornic
