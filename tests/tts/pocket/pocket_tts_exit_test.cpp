// Exit while the flow-matching engine works: one-shot synthesis, streams, sessions and voice
// cloning, with exit from the main thread, from another thread and from the engine's own threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/audio_fixtures.h"
#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_pocket.h"
#include "tests/support/guarded_child.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/tts/pocket/pocket_tts_manager.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;

// Two short sentences: each call prefills the voice and the text, then makes a few frames.
const std::string kText = "Hello world, one two three. The cat sat on the mat.";

// A manager over a fixture repository of the child's own (with the cloning encoder and 3 s of
// reference audio beside it), initialised and never destroyed; the folder goes at exit, after
// the work exit waits for.
struct LastingManager {
  PocketTtsManager* manager;
  fs::path referenceAudio;
};
// A fixture repository of the child's own (with the cloning encoder and 3 s of reference audio
// beside it), the folder going at exit; nothing loaded.
LastingManager lastingRepository() {
  auto* base = new testing::TempDir("pocket-exit");
  testing::removeAtExit(base->path());
  const fs::path repo = base->path() / "Models" / "pocket-tts";
  testing::writePocketRepository(repo, {"alba"}, 4);
  testing::writePocketBos(repo, 3.5f);  // end of speech at every chunk's first step
  testing::writePocketMimiEncoder(repo / "mimi_encoder.mlmodelc");
  const fs::path reference = base->path() / "reference.wav";
  testing::writeSineFile(reference, {16000.0, 1, 3 * 16000, 220.0, 0.5f});
  return {new PocketTtsManager("alba", base->path()), reference};
}

LastingManager lastingManager() {
  LastingManager m = lastingRepository();
  m.manager->initialize();
  return m;
}

void drain(const AsyncStream<S::AudioFrame>& frames) {
  while (frames.next()) {
  }
}

void speakInASession(PocketTtsManager& manager) {
  auto session = manager.makeSession();
  session->enqueue(kText);
  session->enqueue("The cat sat on the mat.");
  session->finish();
  drain(session->frames());
}

// What two threads loop on while exit comes, for each part of the engine.
std::function<void()> oneShotSynthesis(const LastingManager& m) {
  return [tts = m.manager] { tts->synthesize(kText); };
}
std::function<void()> streamingSynthesis(const LastingManager& m) {
  return [tts = m.manager] { drain(tts->synthesizeStreaming(kText)); };
}
std::function<void()> sessions(const LastingManager& m) {
  // A session that has spoken its text (five frames) and waits for more: exit does not wait for it.
  auto* waiting = new std::shared_ptr<PocketTtsSession>(m.manager->makeSession());
  (*waiting)->enqueue("Hello world.");
  for (int frame = 0; frame < 5; ++frame) (*waiting)->frames().next();
  return [tts = m.manager] { speakInASession(*tts); };
}
std::function<void()> voiceCloning(const LastingManager& m) {
  return [m] { m.manager->synthesize("Hello world.", m.manager->cloneVoice(m.referenceAudio)); };
}

// The program's first loads: each call loads the models afresh in a manager of its own.
std::function<void()> loading(const LastingManager&) {
  return [base = lastingRepository().referenceAudio.parent_path()] {
    (new PocketTtsManager("alba", base))->initialize();  // made to last: exit may come while it loads
  };
}
// The program's first loads of the cloning encoder, each call in a manager of its own.
std::function<void()> encoderLoading(const LastingManager&) {
  const LastingManager m = lastingRepository();
  return [base = m.referenceAudio.parent_path(), reference = m.referenceAudio] {
    (new PocketTtsManager("alba", base))->cloneVoice(reference);
  };
}

// One-shot synthesis, a stream and a session of its own on a manager that lives for the program
// (over the same repository), destroyed by exit.
std::function<void()> programLongManager(const LastingManager& m) {
  static PocketTtsManager tts("alba", m.referenceAudio.parent_path());
  tts.initialize();
  return [] {
    tts.synthesize(kText);
    drain(tts.synthesizeStreaming(kText));
    speakInASession(tts);
  };
}

struct Part {
  const char* id;
  const char* name;
  std::function<void()> (*work)(const LastingManager&);
  bool firstLoads = false;  // the work makes the program's first loads: nothing is loaded before
};
const Part kParts[] = {
    {"OneShotSynthesis", "one-shot synthesis", oneShotSynthesis},
    {"StreamingSynthesis", "streaming synthesis", streamingSynthesis},
    {"Sessions", "sessions", sessions},
    {"VoiceCloning", "voice cloning", voiceCloning},
    {"Loading", "loading", loading, true},
    {"EncoderLoading", "the cloning encoder's loading", encoderLoading, true},
    {"ProgramLongManager", "a manager that lives for the program", programLongManager},
};

void PrintTo(const Part& part, std::ostream* out) { *out << part.name; }

class PocketTtsExitWhileWorkingTest : public ::testing::TestWithParam<Part> {};

// Before, exit waited for no flow-matching work and destroyed the runtime under the working threads.
TEST_P(PocketTtsExitWhileWorkingTest, EndsCleanly) {
  const Part& part = GetParam();
  testing::expectCleanExitWhileWorking(
      part.name, [&part] { return part.work(part.firstLoads ? LastingManager{} : lastingManager()); });
}

// Before, a thread logging into the host's observer waited for the host's lock, and exit waited
// for that thread.
// The observer now runs on the logger's own thread: it holds no engine thread, and exit lets go
// of it once its short wait for caller code has passed.
TEST_P(PocketTtsExitWhileWorkingTest, ExitFromAHostHoldingItsLogsLockEndsCleanly) {
  const Part& part = GetParam();
  testing::expectCleanExitFromAHostHoldingItsLock(
      part.name, [&part] { return part.work(part.firstLoads ? LastingManager{} : lastingManager()); });
}

INSTANTIATE_TEST_SUITE_P(Parts, PocketTtsExitWhileWorkingTest, ::testing::ValuesIn(kParts),
                         [](const ::testing::TestParamInfo<Part>& info) { return std::string(info.param.id); });

// Calls exit() from a log observer (on the logger's thread) on `message`, the third time it is
// logged, while one thread synthesises in one go and another streams and speaks in sessions.
[[noreturn]] void exitFromTheThreadThatLogs(const std::string& message) {
  PocketTtsManager* tts = lastingManager().manager;
  static std::string* trigger = new std::string(message);
  static std::atomic<int> seen{0};
  AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view logged) {
    if (logged.find(*trigger) != std::string_view::npos && ++seen == 3) std::exit(0);
  });
  const auto loop = [](const std::function<void()>& call) {
    try {
      for (;;) call();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "worker: %s\n", e.what());
    }
  };
  std::thread(loop, [tts] { tts->synthesize(kText); }).detach();
  std::thread(loop, [tts] {
    drain(tts->synthesizeStreaming(kText));
    speakInASession(*tts);
  }).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Before, exit from a thread of the engine's work destroyed the runtime under the other threads' work.
// Exit comes from a session's generation thread, a stream's worker and a synthesising caller.
TEST(PocketTtsExitTest, ExitFromAnObserverOnTheEnginesThreadsEndsCleanly) {
  const std::pair<const char*, const char*> threads[] = {
      {"a session's thread", "Session enqueued"},
      {"a stream's worker", "Stream chunk 1/"},
      {"a synthesising caller", "Split into"},
  };
  int runs = 4;
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (const auto& [name, message] : threads) {
    for (int run = 0; run < runs; ++run) {
      const std::string key = std::string(name) + " run " + std::to_string(run);
      const auto child = testing::runGuardedChild(
          key, [message]() -> std::string { exitFromTheThreadThatLogs(message); }, std::chrono::seconds(120));
      EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
      if (!child.finished) continue;
      EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
      // A worker whose call failed was told the process is exiting, not what broke under it.
      for (size_t at = child.log.find("worker: "); at != std::string::npos; at = child.log.find("worker: ", at + 1)) {
        const std::string line = child.log.substr(at, child.log.find('\n', at) - at);
        EXPECT_NE(line.find("the process is exiting"), std::string::npos) << key << ": " << line;
      }
    }
  }
}

// A session that lives for the program, destroyed by exit's static destructors.
std::shared_ptr<PocketTtsSession> programSession;

// Before, a session destroyed on its own generation thread (exit from its observer) joined that thread: abort.
// The observer now runs on the logger's own thread, and exit from it destroys the session there.
TEST(PocketTtsExitTest, ExitFromAnObserverOnTheThreadOfASessionThatLivesForTheProgramEndsCleanly) {
  const auto child = testing::runGuardedChild(
      "program session",
      []() -> std::string {
        programSession = lastingManager().manager->makeSession();
        AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view logged) {
          if (logged.starts_with("Session enqueued")) std::exit(0);
        });
        programSession->enqueue(kText);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(child.finished) << child.log;
  EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << child.log;
}

// Before, exit's static destructors destroyed a session that lives for the program by joining its
// generation thread, held up in the host's observer by the lock the exiting thread holds: the
// program never ended.
// The observer now runs on the logger's own thread: it holds no engine thread, and exit lets go
// of it once its short wait for caller code has passed.
TEST(PocketTtsExitTest, ExitFromAHostHoldingItsLogsLockWhileASessionThatLivesForTheProgramLogsEndsCleanly) {
  for (int run = 0; run < 3; ++run) {
    const std::string key = "host session run " + std::to_string(run);
    const auto child = testing::runGuardedChild(
        key,
        []() -> std::string {
          static auto* hostLock = new std::mutex;
          static std::atomic<bool> logging{false};
          programSession = lastingManager().manager->makeSession();
          AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view logged) {
            if (logged.starts_with("Session enqueued")) {
              logging = true;
              std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the host takes its lock meanwhile
            }
            std::lock_guard lock(*hostLock);
          });
          programSession->enqueue(kText);
          testing::eventually([] { return logging.load(); }, std::chrono::seconds(120));
          hostLock->lock();
          std::exit(0);
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
    if (!child.finished) continue;
    EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
  }
}

// Before, a stream's worker ended its stream inside its work: the reader's termination handler,
// waiting there for the host's lock held by the exiting thread, kept exit waiting for ever.
TEST(PocketTtsExitTest, ExitFromAHostHoldingTheLockAStreamsTerminationHandlerTakesEndsCleanly) {
  for (int run = 0; run < 3; ++run) {
    const std::string key = "termination handler run " + std::to_string(run);
    const auto child = testing::runGuardedChild(
        key,
        []() -> std::string {
          static auto* hostLock = new std::mutex;
          std::string longText;
          for (int i = 0; i < 40; ++i) longText += kText + " ";
          auto* stream = new AsyncStream<S::AudioFrame>(lastingManager().manager->synthesizeStreaming(longText));
          stream->setOnTermination([] { std::lock_guard lock(*hostLock); });
          stream->next();
          hostLock->lock();
          std::exit(0);
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
    if (!child.finished) continue;
    EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
  }
}

// Two streams, or two sessions, that live for the program (destroyed by exit's static
// destructors) while their own threads generate.
AsyncStream<S::AudioFrame> programStreams[2];
std::shared_ptr<PocketTtsSession> programSessions[2];

// Exit from main or another thread while those threads are in a quick log observer, or from a host
// whose observer waits for the lock the host exits holding. Before, a thread back from the quick
// observer slept for ever while the stream or session joined it, and one held up in the host's
// observer was joined: the program never ended. Main waits for the first entry into the observer,
// which holds that thread there until exit has begun, so no run misses that moment however late
// main looks (the last run of each way, main is paused 3 s as a loaded machine may).
TEST(PocketTtsExitTest, ExitWhileStreamsOrSessionsThatLiveForTheProgramLogEndsCleanly) {
  enum class How { fromMain, fromAnotherThread, fromAHostHoldingItsLogsLock };
  int runs = 3;
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (const bool sessions : {false, true}) {
    for (const How how : {How::fromMain, How::fromAnotherThread, How::fromAHostHoldingItsLogsLock}) {
      for (int run = 0; run < runs; ++run) {
        const std::string key = std::string(sessions ? "sessions" : "streams") +
                                (how == How::fromMain            ? ", exit from main"
                                 : how == How::fromAnotherThread ? ", exit from another thread"
                                                                 : ", the host exits holding its log's lock") +
                                " run " + std::to_string(run);
        const bool mainIsLate = run == runs - 1;
        const auto child = testing::runGuardedChild(
            key,
            [&]() -> std::string {
              static const std::thread::id mainThread = std::this_thread::get_id();
              static auto* hostLock = new std::mutex;
              static std::atomic<bool> observed{false};
              static How exitHow = how;
              PocketTtsManager* tts = lastingManager().manager;
              // The generating threads' messages; the host's own log under its lock.
              AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view) {
                if (std::this_thread::get_id() == mainThread) return;
                if (!observed.exchange(true)) {
                  while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (exitHow == How::fromAHostHoldingItsLogsLock) std::lock_guard lock(*hostLock);
              });
              std::string longText;
              for (int i = 0; i < 40; ++i) longText += kText + " ";
              for (int i = 0; i < 2; ++i) {
                if (!sessions) {
                  programStreams[i] = tts->synthesizeStreaming(longText);
                  continue;
                }
                programSessions[i] = tts->makeSession();
                programSessions[i]->enqueue(longText);
              }
              if (mainIsLate) std::this_thread::sleep_for(std::chrono::seconds(3));
              for (int i = 0; i < 12000 && !observed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              if (!observed) std::_Exit(3);
              if (exitHow == How::fromAHostHoldingItsLogsLock) hostLock->lock();
              if (exitHow != How::fromAnotherThread) std::exit(0);
              std::thread([] { std::exit(0); }).detach();
              for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            },
            std::chrono::seconds(120));
        EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
        if (!child.finished) continue;
        EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
        testing::expectExitDidNotRunOutOfTime(key, child);
      }
    }
  }
}

}  // namespace
}  // namespace vornic
