#include "vornic/core/app_logger.h"

#include "tests/support/log_recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "tests/support/guarded_child.h"
#include "tests/support/temp_dir.h"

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

// What a thread says while it holds a lock others wait for goes out once the lock is let go:
// in order, each line with its own logger and level, when the outermost hold ends; other threads'
// lines are not held.
TEST(AppLoggerTest, LinesHeldBackGoOutInOrderAsTheOutermostHoldEnds) {
  vornic::testing::LogRecorder recorder;
  const AppLogger first("sub", "First");
  const AppLogger second("other", "Second");
  {
    const AppLogger::HeldBack outer;
    first.info("one");
    {
      const AppLogger::HeldBack inner;
      second.warning("two");
    }
    std::thread([&] { first.debug("another thread's"); }).join();
    EXPECT_EQ(recorder.lines().size(), 1u);
    first.fault("three");
  }
  const auto lines = recorder.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "another thread's");
  EXPECT_EQ(lines[1].message, "one");
  EXPECT_EQ(lines[1].category, "First");
  EXPECT_EQ(lines[2].message, "two");
  EXPECT_EQ(lines[2].level, AppLogger::Level::warning);
  EXPECT_EQ(lines[2].subsystem, "other");
  EXPECT_EQ(lines[3].message, "three");
  EXPECT_EQ(lines[3].level, AppLogger::Level::fault);
  first.info("after");
  EXPECT_EQ(recorder.lines().size(), 5u);
}

// A thread that runs caller code once its lock is let go but before its held lines go out (a
// stream's end) ends the hold first: what that code logs is not held back, and the kept lines go
// out when asked, once. An inner hold ended so leaves the outer one holding.
TEST(AppLoggerTest, AHoldEndedBeforeCallerCodeLetsItsLinesOutWhenAsked) {
  vornic::testing::LogRecorder recorder;
  const AppLogger logger("sub", "Cat");
  std::function<void()> letOut;
  {
    AppLogger::HeldBack outer;
    logger.info("under the lock");
    {
      AppLogger::HeldBack inner;
      logger.info("inner");
      inner.letOutLater()();
      logger.info("still held");
    }
    EXPECT_TRUE(recorder.lines().empty());
    letOut = outer.letOutLater();
    logger.info("the caller's code");
  }
  ASSERT_EQ(recorder.lines().size(), 1u);
  EXPECT_EQ(recorder.lines()[0].message, "the caller's code");
  letOut();
  const auto lines = recorder.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].message, "under the lock");
  EXPECT_EQ(lines[2].message, "inner");
  EXPECT_EQ(lines[3].message, "still held");
  logger.info("after");
  EXPECT_EQ(recorder.lines().size(), 5u);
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
    report += "saw " + std::to_string(seen.load());
    return report;
  }, std::chrono::seconds(30));
  ASSERT_TRUE(child.finished) << "hung\n" << child.log;
  EXPECT_EQ(child.report, "observer that logs returned, saw 1; logged beside a slow observer; saw 4");
}

}  // namespace
}  // namespace vornic
