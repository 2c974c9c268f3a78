#include "vornic/asr/streaming/punctuation_commit_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_recorder.h"
#include "tests/support/patience.h"

namespace vornic {
namespace {

using namespace std::chrono_literals;
using Kind = CommitReason::Kind;

const std::set<char32_t> kMarks = {U'.', U'?', U'!'};

// A clock the test moves by hand; timers wait on it instead of sleeping.
class ManualClock {
 public:
  PunctuationCommitLayer::QuietTimeWait waiter() {
    return [this](std::chrono::nanoseconds duration, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      const auto deadline = now_ + duration;
      ++sleepers_;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return now_ >= deadline; });
      --sleepers_;
      cv_.notify_all();
    };
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    cv_.notify_all();
  }
  bool waitForSleepers(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, testing::generous(30s), [&] { return sleepers_ == n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::chrono::nanoseconds now_{0};
  int sleepers_ = 0;
};

// Collects callback updates and lets the test wait for them.
struct Updates {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CommitLayerUpdate> list;
  PunctuationCommitLayer::UpdateCallback callback() {
    return [this](const CommitLayerUpdate& u) {
      std::lock_guard lock(mutex);
      list.push_back(u);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, testing::generous(30s), [&] { return list.size() >= n; });
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

TEST(PunctuationCommitLayerTest, PartialTextCommitsThroughTheLastMark) {
  struct Case {
    const char* text;
    const char* committed;
    const char* ghost;
    const char* mark;
  };
  for (const Case& c : {Case{"Hello there. How are", "Hello there. ", "How are", "."},
                        Case{"Hello there.How", "Hello there. ", "How", "."},
                        Case{"Done!", "Done! ", "", "!"},
                        Case{"Wait.  Two", "Wait.  ", "Two", "."},
                        Case{"A. B. C", "A. B. ", "C", "."},
                        Case{"Why?\n next", "Why?\n ", "next", "?"},
                        Case{"Caf\u00e9 ok? \u00e9t\u00e9", "Caf\u00e9 ok? ", "\u00e9t\u00e9", "?"}}) {
    SCOPED_TRACE(c.text);
    PunctuationCommitLayer layer(0.5, kMarks, true);
    Updates updates;
    layer.setUpdateCallback(updates.callback());
    auto update = layer.processPartialText(c.text);
    EXPECT_EQ(update.committedText, c.committed);
    EXPECT_EQ(update.ghostText, c.ghost);
    EXPECT_EQ(update.totalText, std::string(c.committed) + c.ghost);
    ASSERT_TRUE(update.lastCommitReason);
    EXPECT_EQ(*update.lastCommitReason, CommitReason::punctuation(c.mark));
    EXPECT_EQ(updates.size(), 1u);
  }
}

TEST(PunctuationCommitLayerTest, EndOfUtteranceAndManualCommitJoinTheGhostText) {
  PunctuationCommitLayer layer(10, kMarks, false);
  Updates updates;
  layer.setUpdateCallback(updates.callback());
  layer.processPartialText("A. C");
  auto update = layer.processEOU();
  EXPECT_EQ(update.committedText, "A. C") << "no second space after the separator";
  EXPECT_EQ(update.totalText, "A. C");
  EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());

  layer.processPartialText("more");
  update = layer.manualCommit();
  EXPECT_EQ(update.committedText, "A. C more") << "one space after a letter";
  EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());

  update = layer.processEOU();
  EXPECT_EQ(update.committedText, "A. C more") << "nothing to commit still reports";
  EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());
  EXPECT_EQ(updates.size(), 5u);

  layer.reset();
  ASSERT_EQ(updates.size(), 6u);
  EXPECT_EQ(updates.list.back().totalText, "");
  EXPECT_FALSE(updates.list.back().lastCommitReason);
  update = layer.processPartialText("");
  EXPECT_EQ(update.totalText, "");
  EXPECT_FALSE(update.lastCommitReason);
}

TEST(PunctuationCommitLayerTest, QuietTimeCommitsGhostTextUnlessInterrupted) {
  ManualClock clock;
  PunctuationCommitLayer layer(0.5, kMarks, true, clock.waiter());
  Updates updates;
  layer.setUpdateCallback(updates.callback());

  layer.processPartialText("So.");
  layer.processPartialText("hello");
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(400ms);
  layer.processPartialText("hello there");  // cancels the first timer
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(400ms);
  EXPECT_EQ(updates.size(), 3u) << "the restarted timer has 100 ms to go";
  clock.advance(100ms);
  ASSERT_TRUE(updates.waitFor(4));
  const auto fired = updates.list[3];
  EXPECT_EQ(fired.committedText, "So. hello there");
  EXPECT_EQ(fired.ghostText, "");
  EXPECT_EQ(fired.lastCommitReason, CommitReason::debounceTimeout());

  // An end of utterance before the quiet time ends the timer too.
  layer.processPartialText("next");
  ASSERT_TRUE(clock.waitForSleepers(1));
  layer.processEOU();
  ASSERT_TRUE(clock.waitForSleepers(0));
  clock.advance(1s);
  EXPECT_EQ(updates.size(), 6u);
}

TEST(PunctuationCommitLayerTest, WithoutCommitOnTimeoutTheTimerDoesNothing) {
  ManualClock clock;
  PunctuationCommitLayer layer(0.5, kMarks, false, clock.waiter());
  Updates updates;
  layer.setUpdateCallback(updates.callback());
  layer.processPartialText("hello");
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.waitForSleepers(0));
  EXPECT_EQ(updates.size(), 1u);
  EXPECT_EQ(layer.manualCommit().committedText, "hello");
}

TEST(PunctuationCommitLayerTest, CallbackMayCallBackIn) {
  ManualClock clock;
  PunctuationCommitLayer layer(0.1, kMarks, true, clock.waiter());
  Updates updates;
  bool reentered = false;
  layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
    if (u.lastCommitReason == CommitReason::debounceTimeout() && !reentered) {
      reentered = true;
      layer.processPartialText("again");  // from the timer's own thread
    }
    updates.callback()(u);
  });
  layer.processPartialText("one");
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(200ms);
  ASSERT_TRUE(updates.waitFor(3));
  // The text sent from inside the callback follows the commit being handed over.
  EXPECT_EQ(updates.list[1].lastCommitReason, CommitReason::debounceTimeout());
  EXPECT_EQ(updates.list[1].committedText, "one");
  EXPECT_EQ(updates.list[2].ghostText, "again");
  EXPECT_EQ(updates.list[2].committedText, "one");
}

// Before: a quiet-time commit made before a newer partial text could reach the callback after
// it, so a display was left showing the older state.
TEST(PunctuationCommitLayerTest, UpdatesReachTheCallbackInTheOrderTheyWereMade) {
  ManualClock clock;
  PunctuationCommitLayer layer(1.0, kMarks, true, clock.waiter());
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CommitLayerUpdate> seen;
  bool timerInCallback = false;
  bool slowConsumerDone = false;
  layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
    std::unique_lock lock(mutex);
    if (u.lastCommitReason == CommitReason::debounceTimeout()) {
      // A slow consumer: the timer's commit is still being handed over.
      timerInCallback = true;
      cv.notify_all();
      cv.wait_for(lock, testing::generous(30s), [&] { return slowConsumerDone; });
    }
    seen.push_back(u);
    cv.notify_all();
  });
  layer.processPartialText("hello");
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(1s);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, testing::generous(30s), [&] { return timerInCallback; }));
  }
  std::thread newer([&] { layer.processPartialText("world"); });
  {
    // Give the newer text every chance to overtake (it cannot once delivery is ordered).
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 500ms, [&] { return seen.size() >= 2; });
    slowConsumerDone = true;
    cv.notify_all();
  }
  newer.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].ghostText, "hello");
  EXPECT_EQ(seen[1].lastCommitReason, CommitReason::debounceTimeout());
  EXPECT_EQ(seen[2].committedText, "hello");
  EXPECT_EQ(seen[2].ghostText, "world");
}

// Runs in a child process: a callback exception that leaves a thread without a handler ends it.
// Returns what went wrong, empty when nothing did.
std::string throwingCallbackScenario() {
  testing::LogRecorder log;
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool timerInCallback = false;
  bool release = false;
  int timerCommits = 0;
  auto layer = std::make_unique<PunctuationCommitLayer>(1.0, kMarks, true, clock.waiter());
  layer->setUpdateCallback([&](const CommitLayerUpdate& u) {
    std::unique_lock lock(mutex);
    if (u.lastCommitReason == CommitReason::debounceTimeout()) {
      ++timerCommits;
      cv.notify_all();
      if (timerCommits == 1) {
        // Held, so that a caller's newer update waits behind it and the timer hands both over.
        timerInCallback = true;
        cv.wait_for(lock, testing::generous(30s), [&] { return release; });
        return;
      }
      throw std::runtime_error("timer update refused");
    }
    if (u.ghostText == "world") throw std::runtime_error("display gone");
  });
  layer->processPartialText("hello");
  if (!clock.waitForSleepers(1)) return "no timer";
  clock.advance(1s);
  {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, testing::generous(30s), [&] { return timerInCallback; })) return "no timer commit";
  }
  std::string callerSaw = "nothing";
  std::thread caller([&] {
    try {
      layer->processPartialText("world");
    } catch (const std::runtime_error& e) {
      callerSaw = e.what();
    }
  });
  // The text starts a new timer in the same step that queues its update.
  if (!clock.waitForSleepers(1)) return "no second timer";
  {
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  }
  caller.join();
  if (callerSaw != "display gone") return "the caller saw " + callerSaw;

  // The timer's own update: the callback's exception stays on the timer thread.
  clock.advance(1s);
  {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, testing::generous(30s), [&] { return timerCommits == 2; })) return "no second timer commit";
  }
  if (layer->manualCommit().committedText != "hello world") return "the layer lost text";
  layer.reset();  // joins the timer
  if (!log.contains(AppLogger::Level::error, "timer update refused")) return "the timer's failure was not logged";
  return "";
}

// Before: the timer thread handed a caller's newer update to the callback; when the callback
// threw for it, the exception left the timer thread and the process aborted.
TEST(PunctuationCommitLayerDeathTest, CallbackExceptionsNeverLeaveTheTimerThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = throwingCallbackScenario();
        std::fprintf(stderr, "scenario: %s\n", wrong.empty() ? "ok" : wrong.c_str());
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "scenario: ok");
}

// Ends the process when the scenario it guards has not returned in time: a deadlock shows as
// a failed child instead of a test program that never ends.
class HangGuard {
 public:
  HangGuard()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, testing::generous(30s), [&] { return done_; })) {
            std::fprintf(stderr, "scenario: hung\n");
            std::_Exit(1);
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The reasons of the updates the callback saw, in order: "-" for none, then the kind's initial.
std::string reasonsOf(const std::vector<CommitLayerUpdate>& updates) {
  std::string out;
  for (const auto& u : updates) {
    if (!u.lastCommitReason) {
      out += '-';
      continue;
    }
    switch (u.lastCommitReason->kind) {
      case Kind::punctuation: out += 'p'; break;
      case Kind::debounceTimeout: out += 't'; break;
      case Kind::manualCommit: out += 'm'; break;
      case Kind::endOfUtterance: out += 'e'; break;
    }
  }
  return out;
}

// Lets the quiet time pass while a callback works, then gives the timer ample time to queue
// its commit; the timer may still find itself cancelled on a loaded machine, which is fine.
void quietTimePassesInsideTheCallback(ManualClock& clock) {
  clock.waitForSleepers(1);
  clock.advance(1s);
  clock.waitForSleepers(0);
  std::this_thread::sleep_for(200ms);
}

// One thread: the caller's own callback outlasts the quiet time, then commits by hand. The
// callback throws for the quiet-time commit, which the caller hands over: it is logged.
std::string commitInsideTheCallbackAfterTheQuietTime() {
  testing::LogRecorder log;
  ManualClock clock;
  PunctuationCommitLayer layer(0.01, kMarks, true, clock.waiter());
  std::mutex mutex;
  std::vector<CommitLayerUpdate> seen;
  std::optional<CommitLayerUpdate> inner;
  layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(u);
    }
    if (u.lastCommitReason == CommitReason::debounceTimeout()) throw std::runtime_error("late commit refused");
    if (!u.lastCommitReason && !inner) {
      quietTimePassesInsideTheCallback(clock);
      inner = layer.manualCommit();
    }
  });
  try {
    layer.processPartialText("hello");
  } catch (const std::exception& e) {
    return std::string("the caller saw ") + e.what();
  }
  std::lock_guard lock(mutex);
  const std::string reasons = reasonsOf(seen);
  if (reasons != "-tm" && reasons != "-m") return "updates in the order " + reasons;
  if (!inner || inner->committedText != "hello") return "the commit inside the callback lost text";
  if (seen.back().committedText != "hello") return "the last update lost text";
  if (reasons == "-tm" && !log.contains(AppLogger::Level::error, "late commit refused"))
    return "the quiet-time commit's failure was not logged";
  return "";
}

// Two threads: the other caller's text armed the timer while this caller's callback ran.
std::string commitInsideTheCallbackWhileAnotherTextsTimerFires() {
  ManualClock clock;
  PunctuationCommitLayer layer(0.01, kMarks, true, clock.waiter());
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CommitLayerUpdate> seen;
  bool firstInCallback = false;
  bool go = false;
  layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
    std::unique_lock lock(mutex);
    seen.push_back(u);
    if (seen.size() != 1) return;
    firstInCallback = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    lock.unlock();
    layer.manualCommit();
  });
  std::thread first([&] { layer.processPartialText("One."); });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return firstInCallback; });
  }
  std::thread second([&] { layer.processPartialText("two"); });
  quietTimePassesInsideTheCallback(clock);
  {
    std::lock_guard lock(mutex);
    go = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  std::lock_guard lock(mutex);
  const std::string reasons = reasonsOf(seen);
  if (reasons != "p-tm" && reasons != "p-m") return "updates in the order " + reasons;
  if (seen.back().committedText != "One. two" || !seen.back().ghostText.empty())
    return "the last update reads " + seen.back().totalText;
  return "";
}

// Before: an update made inside the callback joined the quiet-time timer, which waited in
// delivery for that very callback, so both hung for good.
TEST(PunctuationCommitLayerDeathTest, AnUpdateInsideTheCallbackNeverWaitsForTheTimer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto scenario : {commitInsideTheCallbackAfterTheQuietTime, commitInsideTheCallbackWhileAnotherTextsTimerFires}) {
    EXPECT_EXIT(
        {
          std::string wrong;
          {
            HangGuard guard;
            wrong = scenario();
          }
          std::fprintf(stderr, "scenario: %s\n", wrong.empty() ? "ok" : wrong.c_str());
          std::_Exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "scenario: ok");
  }
}

TEST(PunctuationCommitLayerTest, UnusableQuietTimesAreRefused) {
  for (double bad : {-0.001, std::nan(""), HUGE_VAL, 1e10})
    EXPECT_THROW(PunctuationCommitLayer(bad, kMarks, true), std::invalid_argument) << bad;
  EXPECT_NO_THROW(PunctuationCommitLayer(0, kMarks, true));
  EXPECT_NO_THROW(PunctuationCommitLayer(9e9, kMarks, true));
}

TEST(PunctuationCommitLayerTest, RealClockCommitsAfterTheQuietTime) {
  PunctuationCommitLayer layer(0.01, kMarks, true);
  Updates updates;
  layer.setUpdateCallback(updates.callback());
  layer.processPartialText("soon");
  ASSERT_TRUE(updates.waitFor(2));
  EXPECT_EQ(updates.list[1].committedText, "soon");
}

}  // namespace
}  // namespace vornic
