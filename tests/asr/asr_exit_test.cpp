// Exit while the batch recogniser works: the process ends with status 0, whichever thread exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/asr/asr_test_support.h"
#include "tests/asr/exit_test_support.h"
#include "tests/support/exit_from_inside_work.h"
#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_into_a_destroyed_engine.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_transducer.h"
#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;

// 20 s recordings (three windows each) of the two sources, which run side by side.
std::function<void()> transcriptions(const fs::path& repository) {
  auto* manager = new AsrManager;
  manager->loadModels(asrtest::loadBundle(repository));
  auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(240, 7), 20 * 16000));
  auto* turn = new std::atomic<int>(0);
  return [manager, audio, turn] {
    manager->transcribe(*audio, (*turn)++ % 2 ? AudioSource::system : AudioSource::microphone);
  };
}

std::function<void()> loads(const fs::path& repository) {
  // Once first, as a program loads at start: what the model runtime builds of its own during a
  // first load is the model layer's to keep, not this test's subject.
  (void)AsrModels::load(repository);
  return [repository] { (void)AsrModels::load(repository); };
}

// The program's first loads are the workers' own: what the model runtime builds of its own during
// them must outlast exit's wait for them.
std::function<void()> firstLoads(const fs::path& repository) {
  return [repository] { (void)AsrModels::load(repository); };
}

// The same on a recogniser that lives for the program: exit destroys it once the work ends.
std::function<void()> programLongTranscriptions(const fs::path& repository) {
  static AsrManager manager;
  manager.loadModels(asrtest::loadBundle(repository));
  auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(240, 7), 20 * 16000));
  auto* turn = new std::atomic<int>(0);
  return [audio, turn] { manager.transcribe(*audio, (*turn)++ % 2 ? AudioSource::system : AudioSource::microphone); };
}

class AsrExitTest : public ::testing::TestWithParam<asrtest::EngineWork> {};

// Before: exit destroyed what a transcription used (the shared array cache) while it still ran.
TEST_P(AsrExitTest, ExitWhileTwoThreadsWorkEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3"); });
  // Found in the folder: nothing is fetched.
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  const fs::path repository = fixtures / "parakeet-tdt-0.6b-v3";
  testing::expectCleanExitWhileWorking(GetParam().name, [&] { return GetParam().setUp(repository); });
}

INSTANTIATE_TEST_SUITE_P(Engines, AsrExitTest,
                         ::testing::Values(asrtest::EngineWork{"transcription", transcriptions},
                                           asrtest::EngineWork{"loading", loads},
                                           asrtest::EngineWork{"firstLoading", firstLoads},
                                           asrtest::EngineWork{"programLongTranscription", programLongTranscriptions}),
                         asrtest::nameOf<asrtest::EngineWork>);

// Before: main's transcription failed with the exiting error, and its return from main ran exit
// handlers and destructors beside the signal thread's exit (SIGSEGV).
TEST(AsrExitInAHostTest, CtrlCWhileTwoThreadsTranscribeEndsWithItsStatus) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3"); });
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  const fs::path repository = fixtures / "parakeet-tdt-0.6b-v3";
  testing::expectCtrlCEndsWithItsStatus("transcription", [&] { return transcriptions(repository); });
  testing::expectCtrlCEndsWithItsStatus("programLongTranscription",
                                        [&] { return programLongTranscriptions(repository); });
}

// The host's log observer takes the lock its fatal path exits holding; the workers log as they
// transcribe, and the logger's thread waits in the observer: exit lets go of it. (The progress
// stream's end handler holds a worker so: handlerWritesTheHostsLogUnderItsLock.)
TEST(AsrExitInAHostTest, ExitFromAHostHoldingItsLogsLockEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3"); });
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  const fs::path repository = fixtures / "parakeet-tdt-0.6b-v3";
  testing::expectCleanExitFromAHostHoldingItsLock("transcription", [&] { return transcriptions(repository); });
  testing::expectCleanExitFromAHostHoldingItsLock("programLongTranscription",
                                                  [&] { return programLongTranscriptions(repository); });
}

// A thread that lives for the program (a static std::jthread, joined as exit destroys it)
// transcribes 20 s recordings one after another while main exits. Before, the call that exit
// failed ended its progress session as caller code once exit had begun, and the thread slept for
// ever in there: the join hung the program.
TEST(AsrExitInAHostTest, AThreadThatLivesForTheProgramTranscribingIsJoinedByExit) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3"); });
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  const fs::path repository = fixtures / "parakeet-tdt-0.6b-v3";
  const int runs = std::max(6, std::getenv("VORNIC_EXIT_RUNS") ? std::atoi(std::getenv("VORNIC_EXIT_RUNS")) : 0);
  for (int run = 0; run < runs; ++run) {
    const std::string key = "exit while a program-long thread transcribes, run " + std::to_string(run);
    const auto child = testing::runGuardedChild(
        key,
        [&]() -> std::string {
          static auto* manager = new AsrManager;
          manager->loadModels(asrtest::loadBundle(repository));
          static auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(240, 7), 20 * 16000));
          static std::atomic<int> calls{0};
          static std::jthread worker([] {
            try {
              for (;;) {
                ++calls;
                (void)manager->transcribe(*audio, AudioSource::microphone);
              }
            } catch (const std::exception& e) {
              std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
            }
          });
          while (calls.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(100 * run));
          std::exit(0);
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
    if (child.finished) testing::expectEndedByExit(key, child);
  }
}

// Before: the progress stream of a long transcription was ended, and its termination handler
// run, with the source's turn held; the other thread, waiting for that turn inside its own
// transcription, kept exit waiting for ever once the handler called exit.
TEST(AsrExitFromCallbackTest, ExitFromTheProgressStreamsEndWhileTheOtherThreadWaitsForTheSourcesTurn) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3"); });
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  const fs::path repository = fixtures / "parakeet-tdt-0.6b-v3";
  testing::expectCleanExitFromInsideWork(
      "progress stream's end",
      [&](int, testing::ExitOnce exitOnce) -> std::function<void()> {
        auto* manager = new AsrManager;
        manager->loadModels(asrtest::loadBundle(repository));
        auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(240, 7), 20 * 16000));
        auto* progress = new AsyncStream<double>(manager->transcriptionProgressStream());
        progress->setOnTermination([exitOnce] {
          // Time for the other thread to come to the turn.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          exitOnce();
        });
        return [manager, audio] { (void)manager->transcribe(*audio, AudioSource::microphone); };
      },
      3);
}

// A host that keeps a recogniser for the whole program and lets its models go as exit destroys it.
struct HostKeepingARecogniser {
  AsrManager manager;
  ~HostKeepingARecogniser() { manager.cleanup(); }
};

// The host's transcribing thread has left its loop.
std::atomic<bool> hostWorkerStopped{false};

// In the child: the host, and a thread of its (a program-long std::jthread, or one it lets run)
// transcribing 20 s recordings one after another, each with `onEnd` as the progress stream's
// termination handler, and `beforeTranscribing` run between reading the stream and transcribing.
// Returns once that thread began.
void hostTranscribes(const fs::path& repository, std::function<void()> onEnd, bool programLongThread,
                     std::function<void()> beforeTranscribing = [] {}) {
  static HostKeepingARecogniser host;
  host.manager.loadModels(asrtest::loadBundle(repository));
  static auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(240, 7), 20 * 16000));
  static std::atomic<int> calls{0};
  auto transcribing = [onEnd = std::move(onEnd), beforeTranscribing = std::move(beforeTranscribing)] {
    try {
      for (;;) {
        ++calls;
        host.manager.transcriptionProgressStream().setOnTermination(onEnd);
        beforeTranscribing();
        (void)host.manager.transcribe(*audio, AudioSource::microphone);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
    }
    hostWorkerStopped = true;
  };
  if (programLongThread) {
    static std::jthread worker(std::move(transcribing));
  } else {
    std::thread(std::move(transcribing)).detach();
  }
  while (calls.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Before: the progress stream was ended, and its termination handler run, with the source's turn
// held, so the host's cleanup() at exit waited for ever for a thread exit had stopped waiting for.
// Every other run, exit comes between the worker's reading of the stream and its transcription,
// which exit refuses. Before, that left the stream open, and the recogniser's destruction at exit
// ended it: the handler ran on the exiting thread, which holds the host's lock, and hung.
[[noreturn]] void handlerWritesTheHostsLogUnderItsLock(const fs::path& repository, int run, int runs) {
  static auto* hostLock = new std::mutex;
  static std::atomic<bool> streamRead{false};
  static std::atomic<bool> endedAtExit{false};
  const bool betweenReadingAndTranscribing = run % 2 == 1;
  std::function<void()> beforeTranscribing = [] {};
  if (betweenReadingAndTranscribing) {
    beforeTranscribing = [] {
      streamRead = true;
      while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  hostTranscribes(
      repository,
      [] {
        if (ExitRule::hasBegun()) endedAtExit = true;
        std::lock_guard lock(*hostLock);
        std::fprintf(stderr, "host log: progress ended\n");
      },
      false, std::move(beforeTranscribing));
  if (betweenReadingAndTranscribing) {
    // The host's own exit handler, which runs before its recogniser is destroyed, lets the worker's
    // refused transcription come back first (ending the stream, or leaving it open).
    std::atexit([] {
      for (int i = 0; i < 60000 && !endedAtExit && !hostWorkerStopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 60000 && !streamRead; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    std::this_thread::sleep_for(testing::host_detail::moment(run / 2, runs / 2));
  }
  hostLock->lock();
  std::fprintf(stderr, "host log: fatal, exiting\n");
  std::exit(0);
}

// Before: exit ran on the thread that held the source's turn, and the host's cleanup() there
// waited for that turn.
[[noreturn]] void handlerExits(const fs::path& repository, int, int) {
  hostTranscribes(repository, [] { std::exit(0); }, false);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A handler longer than exit waits for caller code: its thread ends itself once back, so the
// jthread's join returns. Before, it ended itself holding the source's turn, and the host's
// cleanup() waited for it for ever.
[[noreturn]] void slowHandlerOnAProgramLongThread(const fs::path& repository, int run, int runs) {
  hostTranscribes(repository, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }, true);
  std::this_thread::sleep_for(testing::host_detail::moment(run, runs));
  std::exit(0);
}

// A model step longer than exit's wait for caller code (a load, a window's encoder on a loaded
// machine), stood for here by a shorter wait: the worker, back from the quick end handler of its
// progress stream while exit still waits for its work, goes on with its failure, and lets go of
// the lock the host guards its recogniser with. Before, it was ended at its first caller code once
// that wait had passed since exit began, holding the lock, and the host's cleanup() at exit waited
// for ever (5 of 6).
[[noreturn]] void longStepThenAQuickHandler(const fs::path& repository, int run, int runs) {
  ExitRule::setWaits({std::chrono::milliseconds(20), ExitRule::waits().workWait});
  struct GuardedHost {
    std::mutex mutex;
    AsrManager manager;
    ~GuardedHost() {
      std::lock_guard lock(mutex);
      manager.cleanup();
    }
  };
  static GuardedHost host;
  host.manager.loadModels(asrtest::loadBundle(repository));
  static auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(240, 7), 20 * 16000));
  static std::atomic<int> calls{0};
  std::thread([] {
    try {
      for (;;) {
        std::lock_guard lock(host.mutex);
        ++calls;
        host.manager.transcriptionProgressStream().setOnTermination([] {});
        (void)host.manager.transcribe(*audio, AudioSource::microphone);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
    }
  }).detach();
  while (calls.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(testing::host_detail::moment(run, runs));
  std::exit(0);
}

class AsrHostExitTest : public ::testing::TestWithParam<asrtest::HostExit> {};

TEST_P(AsrHostExitTest, AHostThatCleansUpAtExitEndsWithItsStatus) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3"); });
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  asrtest::expectEveryRunEndsByExit(GetParam(), fixtures / "parakeet-tdt-0.6b-v3");
}

INSTANTIATE_TEST_SUITE_P(Hosts, AsrHostExitTest,
                         ::testing::Values(asrtest::HostExit{"handlerWritesTheHostsLogUnderItsLock", 12,
                                                             handlerWritesTheHostsLogUnderItsLock},
                                           asrtest::HostExit{"handlerExits", 6, handlerExits},
                                           asrtest::HostExit{"slowHandlerOnAProgramLongThread", 3,
                                                             slowHandlerOnAProgramLongThread},
                                           asrtest::HostExit{"longStepThenAQuickHandler", 6, longStepThenAQuickHandler}),
                         asrtest::nameOf<asrtest::HostExit>);

// The worker's calls of the destroyed-engine host: a program-long batch recogniser made on first
// use transcribes 20 s, with the progress stream's end handler slow once the program quits, or with
// no caller code at all.
std::function<std::function<void()>()> programLongRecogniser(const fs::path& repository, bool slowEndHandler) {
  return [repository, slowEndHandler] {
    const auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(240, 7), 20 * 16000));
    return std::function<void()>([repository, audio, slowEndHandler] {
      static testing::InPages<AsrManager> manager;
      static const bool ready = (manager->loadModels(asrtest::loadBundle(repository)), true);
      (void)ready;
      if (slowEndHandler)
        manager->transcriptionProgressStream().setOnTermination([] { testing::slowOnceTheProgramQuits(); });
      (void)manager->transcribe(*audio, AudioSource::microphone);
    });
  };
}

// A progress stream's end handler: before, back from it the transcription went on (and, failed,
// claimed the progress stream) on the destroyed recogniser.
TEST(AsrDestroyedAtExitTest, BackFromTheProgressStreamsEndTouchesNothingOfTheDestroyedRecogniser) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3"); });
  testing::expectNoThreadTouchesADestroyedEngine("batch recogniser's progress stream",
                                                 programLongRecogniser(fixtures / "parakeet-tdt-0.6b-v3", true),
                                                 "Transcription not started: the process is exiting");
}

// Before: a transcription that exit cut went on, once its work had ended and exit had
// destroyed the recogniser, to end the progress stream through the destroyed recogniser
// (heap-use-after-free under the address lane, SIGSEGV here). Not shorter: with one window, the
// call may end untouched after its last step, before exit gets to cut it.
TEST(AsrDestroyedAtExitTest, ACutTranscriptionEndsItsProgressStreamWithWhatTheCallHolds) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3"); });
  testing::expectNoThreadTouchesADestroyedEngine("batch recogniser cut by exit",
                                                 programLongRecogniser(fixtures / "parakeet-tdt-0.6b-v3", false),
                                                 "the process is exiting", 4, testing::HeldBy::theScheduler);
}

// A program's thread whose call exit refuses holds nothing of the recogniser, which exit may
// destroy at any moment once it has begun. Made here once exit has destroyed it, the surest way to
// order the two: the refusal must read nothing of it. Before: the refused call went on to end the
// progress stream through the recogniser (SIGSEGV here, its pages made inaccessible).
[[noreturn]] void callRefusedOnceTheRecogniserIsDestroyed(const fs::path& repository) {
  namespace d = testing::destroyed_engine_detail;
  testing::alarmAfter(std::chrono::seconds(90));
  static std::atomic<bool> workerMade{false};
  static std::atomic<bool> loaded{false};
  // Made at start, so joined by exit after the recogniser it makes on first use is destroyed.
  static std::jthread worker([repository] {
    while (!workerMade.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    static testing::InPages<AsrManager> manager;
    manager->loadModels(asrtest::loadBundle(repository));
    loaded = true;
    while (!d::engineDestroyed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    try {
      const std::vector<float> audio(2 * 16000, 0.0f);
      (void)manager->transcribe(audio, AudioSource::microphone);
      std::fprintf(stderr, "exit probe worker 0: the call went on\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
    }
  });
  workerMade = true;
  while (!loaded.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::exit(0);
}

TEST(AsrDestroyedAtExitTest, ACallRefusedAtExitReadsNothingOfTheRecogniser) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3"); });
  const fs::path repository = fixtures / "parakeet-tdt-0.6b-v3";
  const std::string key = "a call refused once the recogniser is destroyed";
  const testing::GuardedChild child = testing::runGuardedChild(
      key, [&]() -> std::string { callRefusedOnceTheRecogniserIsDestroyed(repository); }, std::chrono::seconds(150));
  ASSERT_TRUE(child.finished) << key << ": hung\n" << child.log;
  EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << child.log;
  EXPECT_NE(child.log.find("exit probe: the engine is destroyed"), std::string::npos) << child.log;
  EXPECT_NE(
      child.log.find("exit probe worker 0: ASR processing failed: Transcription not started: the process is exiting"),
      std::string::npos)
      << child.log;
}

}  // namespace
}  // namespace vornic
