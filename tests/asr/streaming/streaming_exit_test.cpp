// Exit while the live recognisers work: the process ends with status 0, whichever thread exits,
// and also when a callback or a log observer on one of their threads calls exit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numbers>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/asr/asr_test_support.h"
#include "tests/asr/exit_test_support.h"
#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_into_a_destroyed_engine.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_streaming_eou.h"
#include "tests/support/fixture_streaming_nemotron.h"
#include "tests/support/fixture_transducer.h"
#include "tests/support/guarded_child.h"
#include "vornic/asr/streaming/punctuation_commit_layer.h"
#include "vornic/asr/streaming/sliding_window_asr_manager.h"
#include "vornic/asr/streaming/streaming_eou_asr_manager.h"
#include "vornic/asr/streaming/streaming_nemotron_asr_manager.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;

std::vector<float> tone(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  return out;
}

// Fixture models of every live engine, in one folder.
void writeFixtures(const fs::path& folder) {
  testing::writeFixtureRepository(folder / "parakeet-tdt-0.6b-v3");
  testing::FixtureEouSpec eou;
  eou.melFrames = StreamingChunkSize(StreamingChunkSize::ms160).melFrames();
  eou.preCacheSize = StreamingChunkSize(StreamingChunkSize::ms160).preCacheSize();
  eou.encoderFrames = StreamingChunkSize(StreamingChunkSize::ms160).validOutputLen();
  eou.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}, {2, 0, -1, 9}, {3, 0, -1, 12}};
  testing::writeFixtureEouModels(folder / "eou", eou);
  // An end of utterance, with no word, in the first chunk after each reset.
  eou.rules = {{0, 0, -1, 1024}};
  testing::writeFixtureEouModels(folder / "eou-end", eou);
  testing::writeFixtureNemotronModels(folder / "nemotron", {.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}, {2, 0, -1, 9}}});
}

// One stream of a recording through a sliding-window recogniser of its own.
std::function<void()> slidingWindowStreams(const fs::path& folder) {
  const fs::path repository = folder / "parakeet-tdt-0.6b-v3";
  auto* models = new AsrModels(asrtest::loadBundle(repository));
  auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(240, 11), 20 * 16000));
  return [models, audio] {
    SlidingWindowAsrManager manager(SlidingWindowAsrConfig::streaming());
    manager.start(*models);
    for (size_t at = 0; at < audio->size(); at += 16000)
      manager.streamAudio(AudioPCMBuffer::fromMonoFloats(std::span(*audio).subspan(at, 16000), 16000));
    (void)manager.finish();
  };
}

// Streams of 5 s through one engine.
std::function<void()> streamsThroughOneEngine(std::shared_ptr<StreamingAsrManager> engine) {
  auto* recording = new AudioPCMBuffer(AudioPCMBuffer::fromMonoFloats(tone(5 * 16000), 16000));
  engine->setPartialTranscriptCallback([](const std::string&) {});
  return [engine, recording] {
    engine->appendAudio(*recording);
    engine->processBufferedAudio();
    (void)engine->finish();
  };
}

std::function<void()> endOfUtteranceStreams(const fs::path& folder) {
  auto engine = std::make_shared<StreamingEouAsrManager>(ModelConfiguration{}, StreamingChunkSize::ms160);
  engine->loadModels(folder / "eou");
  return streamsThroughOneEngine(engine);
}

std::function<void()> cacheAwareStreams(const fs::path& folder) {
  auto engine = std::make_shared<StreamingNemotronAsrManager>();
  engine->loadModels(folder / "nemotron");
  return streamsThroughOneEngine(engine);
}

// No quiet time: the timer's commits come on its own thread all the while.
std::function<void()> punctuationCommits(const fs::path&) {
  auto* layer = new PunctuationCommitLayer(0.0, {U'.', U'?', U'!'}, true);
  layer->setUpdateCallback([](const CommitLayerUpdate&) {});
  return [layer] {
    layer->processPartialText("so we went");
    layer->processPartialText("so we went home. and then");
  };
}

// The program's first loads are the workers' own.
std::function<void()> endOfUtteranceLoads(const fs::path& folder) {
  return [folder] {
    StreamingEouAsrManager engine(ModelConfiguration{}, StreamingChunkSize::ms160);
    engine.loadModels(folder / "eou");
  };
}

std::function<void()> cacheAwareLoads(const fs::path& folder) {
  return [folder] {
    StreamingNemotronAsrManager engine;
    engine.loadModels(folder / "nemotron");
  };
}

// A recogniser started on the first models loaded through its own loader.
std::function<void()> slidingWindowFirstStarts(const fs::path& folder) {
  const fs::path repository = folder / "parakeet-tdt-0.6b-v3";
  return [repository] {
    SlidingWindowAsrManager::Dependencies dependencies;
    dependencies.modelLoader = [repository] { return AsrModels::load(repository); };
    SlidingWindowAsrManager manager(SlidingWindowAsrConfig::streaming(), std::move(dependencies));
    manager.start(AudioSource::microphone);
    (void)manager.finish();
  };
}

// Streams of 5 s through an engine that lives for the program (destroyed by exit), shared by the
// two threads. Each call on it is model work, which exit ends before it destroys the engine.
template <class Engine>
std::function<void()> streamsThroughAProgramLongEngine(Engine& engine) {
  auto* recording = new AudioPCMBuffer(AudioPCMBuffer::fromMonoFloats(tone(5 * 16000), 16000));
  engine.setPartialTranscriptCallback([](const std::string&) {});
  return [&engine, recording] {
    (void)engine.process(*recording);
    (void)engine.finish();
  };
}

std::function<void()> programLongEndOfUtteranceStreams(const fs::path& folder) {
  static StreamingEouAsrManager engine(ModelConfiguration{}, StreamingChunkSize::ms160);
  engine.loadModels(folder / "eou");
  return streamsThroughAProgramLongEngine(engine);
}

std::function<void()> programLongCacheAwareStreams(const fs::path& folder) {
  static StreamingNemotronAsrManager engine;
  engine.loadModels(folder / "nemotron");
  return streamsThroughAProgramLongEngine(engine);
}

class StreamingExitTest : public ::testing::TestWithParam<asrtest::EngineWork> {};

// Before: exit destroyed what the live recognisers' model calls used while they still ran.
TEST_P(StreamingExitTest, ExitWhileTwoThreadsStreamEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  testing::expectCleanExitWhileWorking(GetParam().name, [&] { return GetParam().setUp(fixtures.path()); });
}

// The host's log observer takes the lock its fatal path exits holding; the workers log as they go,
// and the logger's thread waits in the observer: exit lets go of it.
TEST_P(StreamingExitTest, ExitFromAHostHoldingItsLogsLockEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  testing::expectCleanExitFromAHostHoldingItsLock(GetParam().name, [&] { return GetParam().setUp(fixtures.path()); });
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamingExitTest,
                         ::testing::Values(asrtest::EngineWork{"slidingWindow", slidingWindowStreams},
                                           asrtest::EngineWork{"endOfUtterance", endOfUtteranceStreams},
                                           asrtest::EngineWork{"cacheAware", cacheAwareStreams},
                                           asrtest::EngineWork{"punctuationCommits", punctuationCommits},
                                           asrtest::EngineWork{"endOfUtteranceFirstLoading", endOfUtteranceLoads},
                                           asrtest::EngineWork{"cacheAwareFirstLoading", cacheAwareLoads},
                                           asrtest::EngineWork{"slidingWindowFirstStart", slidingWindowFirstStarts},
                                           asrtest::EngineWork{"programLongEndOfUtterance",
                                                               programLongEndOfUtteranceStreams},
                                           asrtest::EngineWork{"programLongCacheAware", programLongCacheAwareStreams}),
                         asrtest::nameOf<asrtest::EngineWork>);

// Repeats the work until exit ends a call, then waits for exit to end the process.
[[noreturn]] void repeatUntilExit(const std::function<void()>& work) {
  try {
    for (;;) work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "working thread stopped: %s\n", e.what());
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Streams into one engine; the fixtures emit words on the first chunks after a reset.
[[noreturn]] void driveForever(StreamingAsrManager& engine) {
  const auto recording = AudioPCMBuffer::fromMonoFloats(tone(16000), 16000);
  repeatUntilExit([&] {
    engine.appendAudio(recording);
    engine.processBufferedAudio();
    engine.reset();
  });
}

// Runs `body` in a child that must end with status 0 within the limit.
void expectExitStatusZero(const std::string& key, const std::function<void()>& body) {
  const auto child = testing::runGuardedChild(
      key,
      [&]() -> std::string {
        body();
        return "returned without exit";
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
  if (child.finished) {
    EXPECT_EQ(testing::describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
  }
}

// Before: exit from a log observer on a sliding-window task crashed the program (the other
// recognisers' windows ran on while exit destroyed what they used).
TEST(StreamingCallbackExitTest, ExitFromACallbackOnTheEnginesThreadsEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  const fs::path folder = fixtures.path();

  // The task's windows' messages reach the observer on the logger's own thread, which exits while
  // both recognisers' windows run.
  expectExitStatusZero("log observer on the sliding-window task's messages", [&] {
    AppLogger::setObserver(
        [](AppLogger::Level, const std::string&, const std::string& category, std::string_view message) {
          static std::atomic<bool> exiting{false};
          if (category == "SlidingWindowASR" && message.starts_with("Chunk 2:") && !exiting.exchange(true))
            std::exit(0);
        });
    auto* work = new std::function<void()>(slidingWindowStreams(folder));
    std::thread([work] { repeatUntilExit(*work); }).detach();
    repeatUntilExit(*work);
  });

  // Each thread delivers the other's partial transcripts in turn: exit from one leaves the other
  // waiting for that delivery.
  for (const std::string kind : {"end of utterance", "cache-aware"}) {
    expectExitStatusZero("partial callback of the " + kind + " engine", [&] {
      std::shared_ptr<StreamingAsrManager> engine;
      if (kind == "end of utterance") {
        auto eou = std::make_shared<StreamingEouAsrManager>(ModelConfiguration{}, StreamingChunkSize::ms160);
        eou->loadModels(folder / "eou");
        engine = eou;
      } else {
        auto nemotron = std::make_shared<StreamingNemotronAsrManager>();
        nemotron->loadModels(folder / "nemotron");
        engine = nemotron;
      }
      auto* keep = new std::shared_ptr<StreamingAsrManager>(engine);
      auto* partials = new std::atomic<int>(0);
      (*keep)->setPartialTranscriptCallback([partials](const std::string&) {
        if (++*partials == 5) std::exit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
      std::thread([keep] { driveForever(**keep); }).detach();
      driveForever(**keep);
    });
  }

  // Before: exit from a quiet-time commit destroyed a static layer on the timer's own thread,
  // whose destructor joined that thread: std::terminate.
  expectExitStatusZero("quiet-time commit of a static punctuation layer", [] {
    static PunctuationCommitLayer layer(0.0, {U'.'}, true);
    layer.setUpdateCallback([](const CommitLayerUpdate& update) {
      if (update.lastCommitReason && update.lastCommitReason->kind == CommitReason::Kind::debounceTimeout) std::exit(0);
    });
    layer.processPartialText("and then");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });

  // An engine's callbacks feed the layer, whose quiet-time commit ends the process: the engine's
  // threads, which exit waits for, must not wait for that commit's hand-over, nor join its thread.
  expectExitStatusZero("quiet-time commit of a layer fed by an engine", [&] {
    auto* engine = new StreamingEouAsrManager(ModelConfiguration{}, StreamingChunkSize::ms160);
    engine->loadModels(folder / "eou");
    auto* layer = new PunctuationCommitLayer(0.0, {U'.'}, true);
    auto* commits = new std::atomic<int>(0);
    layer->setUpdateCallback([commits](const CommitLayerUpdate& update) {
      if (update.lastCommitReason && update.lastCommitReason->kind == CommitReason::Kind::debounceTimeout &&
          ++*commits == 3) {
        // Time for the engine's threads to come to this hand-over with their partials.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::exit(0);
      }
    });
    engine->setPartialCallback([layer](const std::string& text) { layer->processPartialText(text); });
    std::thread([engine] { driveForever(*engine); }).detach();
    driveForever(*engine);
  });
}

// The host's batch recogniser (made by its factory), which reports each window to the host: the
// caller's code, run on the recogniser's task.
class ReportingBatchRecognizer : public SlidingWindowBatchRecognizer {
 public:
  explicit ReportingBatchRecognizer(const ASRConfig& config, void (*report)())
      : SlidingWindowBatchRecognizer(config), report_(report) {}
  AsrManager::ChunkResult transcribeChunk(std::span<const float> window, AudioSource source,
                                          const std::vector<int>& previousTokens,
                                          const TdtStreamWindow& streamWindow) override {
    auto result = SlidingWindowBatchRecognizer::transcribeChunk(window, source, previousTokens, streamWindow);
    report_();
    return result;
  }

 private:
  void (*report_)();
};

// A recogniser that lives for the program (destroyed by exit) whose task reports each window to
// the host through the host's recogniser: exit from that report on the task's own thread, or from
// main while the task is in a quick report that waits for nobody, or from a host whose report
// waits for the lock the host exits holding. Before, the first joined the task from its own thread
// (std::terminate), and the second and third hung: the task, back from the caller's code, slept
// for ever while the destructor joined it, or never came back. Main waits for the task's first
// report, which holds it there until exit has begun, so no run misses that moment however late
// main looks (the last run of each way, main is paused 3 s as a loaded machine may).
TEST(StreamingProgramLongExitTest, ARecogniserDestroyedByExitLetsItsTaskEnd) {
  enum class How { fromTheTask, whileTheTaskObserves, fromAHostHoldingItsLogsLock };
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  const fs::path repository = fixtures / "parakeet-tdt-0.6b-v3";
  const int runs = std::max(4, std::getenv("VORNIC_EXIT_RUNS") ? std::atoi(std::getenv("VORNIC_EXIT_RUNS")) : 0);
  for (const How how : {How::fromTheTask, How::whileTheTaskObserves, How::fromAHostHoldingItsLogsLock}) {
    for (int run = 0; run < runs; ++run) {
      const std::string key = fmt::format("{} run {}",
                                          how == How::fromTheTask            ? "exit from the task's report"
                                          : how == How::whileTheTaskObserves ? "exit while the task reports"
                                                                             : "the host exits holding its log's lock",
                                          run);
      const bool mainIsLate = run == runs - 1;
      expectExitStatusZero(key, [&] {
        static std::atomic<bool> observed{false};
        static std::atomic<bool> streamed{false};
        static How exitHow = how;
        static auto* hostLock = new std::mutex;
        // A window's report, made by the task inside the window's work.
        static const auto report = [] {
          if (exitHow == How::fromTheTask) {
            // Once main no longer uses the recogniser, which exit destroys on this thread.
            while (!streamed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::exit(0);
          }
          if (!observed.exchange(true)) {
            while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          // The host's own log, under the lock its fatal path exits holding.
          if (exitHow == How::fromAHostHoldingItsLogsLock) std::lock_guard lock(*hostLock);
        };
        auto* models = new AsrModels(asrtest::loadBundle(repository));
        static SlidingWindowAsrManager manager(SlidingWindowAsrConfig::streaming(), [](const ASRConfig& config) {
          return std::make_shared<ReportingBatchRecognizer>(config, +report);
        });
        manager.start(*models);
        const auto audio = testing::scriptedAudio(testing::makeScript(240, 11), 20 * 16000);
        for (size_t at = 0; at < audio.size(); at += 16000)
          manager.streamAudio(AudioPCMBuffer::fromMonoFloats(std::span(audio).subspan(at, 16000), 16000));
        streamed = true;
        if (mainIsLate) std::this_thread::sleep_for(std::chrono::seconds(3));
        while (!observed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (exitHow == How::fromAHostHoldingItsLogsLock) hostLock->lock();
        std::exit(0);
      });
    }
  }
}

// The layer logs what its callback threw with no lock of its own held. Before, the quiet-time
// timer logged its callback's failure holding the layer's lock: a host's observer holding that
// line up (it waits for the host's own lock, which the exiting thread holds) kept the lock for
// ever, and exit, destroying the program's layer, waited for it: 3 of 3 programs hung. The observer
// now runs on the logger's own thread: exit lets go of it once its short wait has passed.
TEST(StreamingCallbackExitTest, ExitWhileTheObserverHoldsUpACommitFailureEndsCleanly) {
  for (int run = 0; run < 3; ++run) {
    expectExitStatusZero("commit failure held in the observer, run " + std::to_string(run), [] {
      static auto* hostLock = new std::mutex;
      static std::atomic<bool> held{false};
      AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
        if (message.starts_with("Update callback failed on the quiet-time timer") && !held.exchange(true)) {
          // The host takes its lock meanwhile.
          std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
        std::lock_guard lock(*hostLock);
      });
      static PunctuationCommitLayer layer(0.0, {U'.'}, true);
      layer.setUpdateCallback([](const CommitLayerUpdate& update) {
        if (update.lastCommitReason && update.lastCommitReason->kind == CommitReason::Kind::debounceTimeout)
          throw std::runtime_error("the host refuses quiet-time commits");
      });
      layer.processPartialText("and then");
      for (int i = 0; i < 12000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!held) std::_Exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      hostLock->lock();
      std::exit(0);
    });
  }
}

// A punctuation layer that lives for the program (destroyed by exit) whose timer is in its
// quiet-time callback: exit from main, from another thread, or from a host whose callback writes
// its log under the lock the host exits holding. Before, the timer, back from the quick callback,
// slept for ever while the destructor joined it; one held up in the host's callback was joined.
TEST(StreamingProgramLongExitTest, ALayerDestroyedByExitLetsItsTimerEnd) {
  enum class How { fromMain, fromAnotherThread, fromAHostHoldingItsLogsLock };
  const int runs = std::max(4, std::getenv("VORNIC_EXIT_RUNS") ? std::atoi(std::getenv("VORNIC_EXIT_RUNS")) : 0);
  for (const How how : {How::fromMain, How::fromAnotherThread, How::fromAHostHoldingItsLogsLock}) {
    for (int run = 0; run < runs; ++run) {
      const std::string key = fmt::format("{} run {}",
                                          how == How::fromMain            ? "exit from main"
                                          : how == How::fromAnotherThread ? "exit from another thread"
                                                                          : "the host exits holding its log's lock",
                                          run);
      expectExitStatusZero(key, [&] {
        static std::atomic<bool> committing{false};
        static std::atomic<bool> exitComes{false};
        static How exitHow = how;
        static auto* hostLock = new std::mutex;
        static std::atomic<bool> fed{false};
        // The quiet time ends once the text is in, so that the commit's callback runs on the timer.
        static PunctuationCommitLayer layer(0.0, {U'.'}, true, [](std::chrono::nanoseconds, std::stop_token stop) {
          while (!fed.load() && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // The timer's one commit stays in the callback until exit comes, and then a little longer.
        layer.setUpdateCallback([](const CommitLayerUpdate& update) {
          if (!update.lastCommitReason || update.lastCommitReason->kind != CommitReason::Kind::debounceTimeout) return;
          committing = true;
          while (!exitComes.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (exitHow == How::fromAHostHoldingItsLogsLock) std::lock_guard lock(*hostLock);
        });
        layer.processPartialText("and then");
        fed = true;
        while (!committing.load()) std::this_thread::yield();
        if (exitHow == How::fromAHostHoldingItsLogsLock) hostLock->lock();
        const auto exitNow = [] {
          exitComes = true;
          std::exit(0);
        };
        if (exitHow != How::fromAnotherThread) exitNow();
        std::thread(exitNow).detach();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      });
    }
  }
}

std::function<void()> sharedSlidingWindowResets(const fs::path&) {
  auto* manager = new SlidingWindowAsrManager(SlidingWindowAsrConfig::streaming());
  return [manager] { manager->reset(); };
}

std::function<void()> sharedEndOfUtteranceChunks(const fs::path& folder) {
  auto* engine = new StreamingEouAsrManager(ModelConfiguration{}, StreamingChunkSize::ms160, 0);
  engine->loadModels(folder / "eou-end");
  auto* recording = new AudioPCMBuffer(AudioPCMBuffer::fromMonoFloats(tone(16000), 16000));
  return [engine, recording] {
    engine->appendAudio(*recording);
    engine->processBufferedAudio();
    engine->reset();
  };
}

std::function<void()> sharedCacheAwareLoads(const fs::path& folder) {
  auto* engine = new StreamingNemotronAsrManager();
  return [engine, folder] { engine->loadModels(folder / "nemotron"); };
}

class StreamingSharedEngineExitTest : public ::testing::TestWithParam<asrtest::SharedEngineWork> {};

// Before: the thread whose log observer called exit held the engine's lock, and the other
// thread, waiting for that lock inside its own work, kept exit waiting for ever.
// The observer now runs on the logger's own thread, which holds no lock of the engine's: exit
// comes from there while both threads work.
TEST_P(StreamingSharedEngineExitTest, ExitFromALogObserverWhileTheOtherThreadWaitsForTheEngine) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  asrtest::expectCleanExitOnMessage(GetParam(), fixtures.path());
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamingSharedEngineExitTest,
                         ::testing::Values(asrtest::SharedEngineWork{"slidingWindowReset",
                                                                     "SlidingWindowAsrManager reset for source",
                                                                     sharedSlidingWindowResets},
                                           asrtest::SharedEngineWork{"endOfUtteranceChunk", "EOU confirmed at chunk",
                                                                     sharedEndOfUtteranceChunks},
                                           asrtest::SharedEngineWork{"cacheAwareLoad", "Loading Nemotron CoreML models",
                                                                     sharedCacheAwareLoads}),
                         asrtest::nameOf<asrtest::SharedEngineWork>);

// A transcript callback: before, back from it, the engine's chunk driver took its delivery lock on
// the destroyed engine.
TEST(StreamingDestroyedAtExitTest, BackFromATranscriptCallbackTouchesNothingOfTheDestroyedEngine) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  const fs::path folder = fixtures.path();
  testing::expectNoThreadTouchesADestroyedEngine(
      "end-of-utterance partial callback",
      [folder] {
        // The fixture's words come on the first chunks after a reset.
        const auto* recording = new AudioPCMBuffer(AudioPCMBuffer::fromMonoFloats(tone(16000), 16000));
        return std::function<void()>([folder, recording] {
          static testing::InPages<StreamingEouAsrManager> engine(ModelConfiguration{}, StreamingChunkSize::ms160);
          static const bool ready = [folder] {
            engine->loadModels(folder / "eou");
            engine->setPartialTranscriptCallback([](const std::string&) { testing::slowOnceTheProgramQuits(); });
            return true;
          }();
          (void)ready;
          engine->appendAudio(*recording);
          engine->processBufferedAudio();
          engine->reset();
        });
      },
      "Transcription not started: the process is exiting");
}

// The caller's recogniser, made by its factory as the sliding-window recogniser starts: before,
// back from the factory, start() took the manager's lock on the destroyed manager.
TEST(StreamingDestroyedAtExitTest, BackFromTheCallersRecogniserFactoryTouchesNothingOfTheDestroyedManager) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  const fs::path repository = fixtures / "parakeet-tdt-0.6b-v3";
  testing::expectNoThreadTouchesADestroyedEngine(
      "sliding-window recogniser's factory",
      [repository] {
        const auto* models = new AsrModels(asrtest::loadBundle(repository));
        return std::function<void()>([models] {
          static testing::InPages<SlidingWindowAsrManager> manager(
              SlidingWindowAsrConfig::streaming(), SlidingWindowAsrManager::Dependencies{
                                                       .batchRecognizerFactory = [](const ASRConfig& config) {
                                                         testing::slowOnceTheProgramQuits();
                                                         return std::make_shared<SlidingWindowBatchRecognizer>(config);
                                                       },
                                                       .modelLoader = {},
                                                       .spotKeywords = {},
                                                       .rescore = {}});
          manager->start(*models);
          (void)manager->finish();
        });
      },
      "Transcription not started: the process is exiting");
}

// The host's own batch recogniser, made by its factory: it writes the host's log as it primes
// (but for the start's priming), as it transcribes a window, and, when `writesAsLetGo`, as it is
// let go.
class HostBatchRecognizer : public SlidingWindowBatchRecognizer {
 public:
  HostBatchRecognizer(const ASRConfig& config, void (*recognise)(), bool writesAsLetGo = false)
      : SlidingWindowBatchRecognizer(config), recognise_(recognise), writesAsLetGo_(writesAsLetGo) {}
  ~HostBatchRecognizer() override {
    if (writesAsLetGo_) recognise_();
  }
  void loadModels(const AsrModels&) override {}
  void initializeDecoderState(AudioSource) override {
    if (primes_++ > 0) recognise_();
  }
  AsrManager::ChunkResult transcribeChunk(std::span<const float>, AudioSource, const std::vector<int>&,
                                          const TdtStreamWindow&) override {
    recognise_();
    return {};
  }

 private:
  void (*recognise_)();
  bool writesAsLetGo_;
  std::atomic<int> primes_{0};
};

// A started recogniser whose batch recogniser is the host's.
SlidingWindowAsrManager* startedOnTheHostsRecogniser(void (*recognise)(), bool writesAsLetGo = false) {
  auto* manager = new SlidingWindowAsrManager(
      SlidingWindowAsrConfig::streaming(), [recognise, writesAsLetGo](const ASRConfig& config) {
        return std::make_shared<HostBatchRecognizer>(config, recognise, writesAsLetGo);
      });
  manager->start(AsrModels{});
  return manager;
}

class StreamingRecogniserHostExitTest : public ::testing::TestWithParam<testing::RecogniserHost> {};

// Before: the recogniser ran the batch recogniser the caller's factory made as its own model work,
// so exit waited its whole bound for a thread held there by the exiting thread, and then ended the
// process without the host's exit handler.
TEST_P(StreamingRecogniserHostExitTest, ExitGoesOnWithoutTheHostsRecogniser) {
  testing::expectExitGoesOnWithoutTheHostsRecogniser(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, StreamingRecogniserHostExitTest,
    ::testing::Values(testing::RecogniserHost{"slidingWindowReset",
                                              [](void (*recognise)()) -> std::function<void()> {
                                                auto* manager = startedOnTheHostsRecogniser(recognise);
                                                std::thread([manager] {
                                                  try {
                                                    for (;;) manager->reset();
                                                  } catch (const std::exception& e) {
                                                    std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
                                                  }
                                                }).detach();
                                                return {};
                                              }},
                      // Started again, it lets go of the host's first recogniser.
                      testing::RecogniserHost{"slidingWindowRestart",
                                              [](void (*recognise)()) -> std::function<void()> {
                                                auto* manager = startedOnTheHostsRecogniser(recognise, true);
                                                std::thread([manager] {
                                                  try {
                                                    (void)manager->finish();
                                                    manager->start(AsrModels{});
                                                  } catch (const std::exception& e) {
                                                    std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
                                                  }
                                                }).detach();
                                                return {};
                                              }},
                      testing::RecogniserHost{"slidingWindowWindow",
                                              [](void (*recognise)()) -> std::function<void()> {
                                                auto* manager = startedOnTheHostsRecogniser(recognise);
                                                manager->streamAudio(
                                                    AudioPCMBuffer::fromMonoFloats(tone(20 * 16000), 16000));
                                                return {};
                                              }}),
    asrtest::nameOf<testing::RecogniserHost>);

// The caller's batch recogniser, slow as a reset primes it: before, back from it, the failed reset
// took the manager's lock on the destroyed manager to end its turn.
TEST(StreamingDestroyedAtExitTest, BackFromTheCallersRecogniserInAResetTouchesNothingOfTheDestroyedManager) {
  testing::expectNoThreadTouchesADestroyedEngine(
      "sliding-window reset",
      [] {
        return std::function<void()>([] {
          static testing::InPages<SlidingWindowAsrManager> manager(
              SlidingWindowAsrConfig::streaming(), [](const ASRConfig& config) {
                return std::make_shared<HostBatchRecognizer>(config, [] { testing::slowOnceTheProgramQuits(); });
              });
          static const bool started = (manager->start(AsrModels{}), true);
          (void)started;
          manager->reset();
        });
      },
      "Transcription not started: the process is exiting");
}

// A program's thread whose update callback is slow once the program quits: exit never waits for
// the commit layer (it runs no model) and destroys the program-long layer meanwhile. Before, back
// from the callback, the hand-over took the destroyed layer's lock.
TEST(StreamingDestroyedAtExitTest, BackFromAnUpdateCallbackTouchesNothingOfTheDestroyedCommitLayer) {
  testing::expectNoThreadTouchesADestroyedEngine(
      "commit layer's update callback",
      [] {
        return std::function<void()>([] {
          static testing::InPages<PunctuationCommitLayer> layer(10.0, std::set<char32_t>{U'.'}, false);
          static const bool ready =
              (layer->setUpdateCallback([](const CommitLayerUpdate&) { testing::slowOnceTheProgramQuits(); }), true);
          (void)ready;
          (void)layer->processPartialText("and then.");
        });
      },
      testing::kTheCallReturned);
}

// The caller's batch recogniser, slow as it cleans up once the program quits: exit never waits for
// a cleanup (it runs no model) and destroys the program-long manager meanwhile. Before, back from
// the recogniser, the cleanup logged through the destroyed manager.
class SlowToCleanUpRecognizer : public SlidingWindowBatchRecognizer {
 public:
  using SlidingWindowBatchRecognizer::SlidingWindowBatchRecognizer;
  void loadModels(const AsrModels&) override {}
  void initializeDecoderState(AudioSource) override {}
  void cleanup() override { testing::slowOnceTheProgramQuits(); }
};

TEST(StreamingDestroyedAtExitTest, BackFromTheCallersRecogniserACleanupTouchesNothingOfTheDestroyedManager) {
  testing::expectNoThreadTouchesADestroyedEngine(
      "sliding-window cleanup",
      [] {
        return std::function<void()>([] {
          static testing::InPages<SlidingWindowAsrManager> manager(
              SlidingWindowAsrConfig::streaming(),
              [](const ASRConfig& config) { return std::make_shared<SlowToCleanUpRecognizer>(config); });
          manager->start(AsrModels{});
          (void)manager->finish();
          manager->cleanup();
        });
      },
      testing::kTheCallReturned);
}

}  // namespace
}  // namespace vornic
