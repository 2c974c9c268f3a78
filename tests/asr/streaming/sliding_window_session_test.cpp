// The per-source session registry: shared models, one recogniser and one engine per source.
#include "vornic/asr/streaming/sliding_window_asr_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/asr/streaming/sliding_window_test_support.h"
#include "tests/support/fixture_streaming_eou.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/patience.h"
#include "vornic/asr/streaming/streaming_eou_asr_manager.h"

namespace vornic {
namespace {

using streamtest::Script;
using streamtest::WindowCall;
using streamtest::streamIndexedAudio;
using streamtest::tokens;
using ::testing::ElementsAre;
using Level = AppLogger::Level;
using V = StreamingModelVariant;

constexpr auto kDeadline = testing::generous(std::chrono::seconds(30));

// Holds callers until opened.
struct Gate {
  // Guards closed, which the test thread sets while factory threads wait on it. A gate starts
  // open, so a test that never closes one is not held up.
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
  void open() {
    std::lock_guard lock(mutex);
    closed = false;
    changed.notify_all();
  }
  // Returns when the gate opens or the deadline passes, and the outcome of the wait is ignored. A
  // test that gives up before opening a gate can therefore still join its threads instead of
  // hanging.
  void pass() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kDeadline, [this] { return !closed; });
  }
};

// An engine whose load can be held or fail and whose reset can fail.
class FakeEngine : public StreamingAsrManager {
 public:
  // The two flags are copied here, so changing the fixture's flags affects engines made afterwards
  // and not this one. The gate is kept by reference and has to outlive the engine.
  FakeEngine(std::string name, Gate& gate, bool loadFails, bool resetFails)
      : name_(std::move(name)), gate_(gate), loadFails_(loadFails), resetFails_(resetFails) {}
  std::string displayName() const override { return name_; }
  void loadModels() override {
    // Waits before deciding to fail, so a held load is still unfinished whichever way it will end.
    gate_.pass();
    if (loadFails_) throw ASRError::processingFailed("no engine models");
  }
  void appendAudio(const AudioPCMBuffer&) override {}
  void processBufferedAudio() override {}
  std::string finish() override { return {}; }
  void reset() override {
    // Counted before the throw, so a reset that fails still shows up as one attempt.
    ++resets;
    if (resetFails_) throw ASRError::processingFailed("reset failed");
  }
  void cleanup() override {}
  void setPartialTranscriptCallback(TranscriptCallback) override {}
  std::string getPartialTranscript() const override { return {}; }
  // Atomic because a session may reset the engine on the creating thread while the test thread
  // owns the counter's check.
  std::atomic<int> resets{0};

 private:
  std::string name_;
  Gate& gate_;
  bool loadFails_;
  bool resetFails_;
};

// Polls once a millisecond, for conditions such as atomics and recorded log lines that have no
// condition variable to wait on. The condition is tested before the clock, so one that already
// holds succeeds without sleeping; false means the deadline has passed.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The session's own lines and the recognisers' cancellations, in order.
std::vector<std::string> sessionLines(const testing::LogRecorder& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.category == "SlidingWindowSession" || line.message == "SlidingWindowAsrManager cancelled")
      out.push_back(line.message);
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture and read its flags when called, so a test can change the
  // behaviour after building the session. Without fakeEngines the engine factory keeps its
  // default, which the catalogue test relies on to get an engine running on fixture models.
  SlidingWindowAsrSession::Dependencies deps(bool fakeEngines = false) {
    SlidingWindowAsrSession::Dependencies d;
    d.modelLoader = [this] {
      // Counted before the gate: loads_ == 1 tells a test that a load has begun even while it is
      // held. Failed loads count too.
      ++loads_;
      loadGate_.pass();
      if (loadFailure_) throw AsrModelsError::downloadFailed("hub unreachable");
      return streamtest::vocabularyOnlyModels();
    };
    d.recognizer.batchRecognizerFactory = streamtest::scriptedFactory(script_);
    if (fakeEngines)
      d.engineFactory = [this](V variant) {
        // Counted on entry, before the engine's loadModels() can block at engineGate_, so a test
        // can detect a creation in progress.
        ++enginesMade_;
        return std::make_shared<FakeEngine>(std::string(variant.displayName()), engineGate_, engineLoadFails_,
                                            engineResetFails_);
      };
    return d;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::atomic<int> loads_{0};
  // Read after loadGate_ lets the loader through, so its value at that moment decides the outcome
  // of a held load.
  std::atomic<bool> loadFailure_{false};
  Gate loadGate_;
  Gate engineGate_;
  std::atomic<int> enginesMade_{0};
  bool engineLoadFails_ = false;
  bool engineResetFails_ = false;
};

TEST_F(SessionTest, OneRecogniserPerSourceOnModelsLoadedOnce) {
  // Recording starts before the session is constructed, otherwise the expected first line, written
  // by the constructor, would be missed.
  testing::LogRecorder log;
  SlidingWindowAsrSession session(deps());
  auto microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  // Asks with a different configuration on purpose: the existing stream comes back with the
  // configuration it was created with, and the new one is ignored.
  auto again = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
  EXPECT_EQ(again, microphone);
  EXPECT_EQ(again->config(), SlidingWindowAsrConfig::streaming());
  EXPECT_TRUE(log.contains(Level::warning, "Stream already exists for source: microphone. Returning existing stream."));

  auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
  EXPECT_NE(system, microphone);
  EXPECT_EQ(system->source(), AudioSource::system);
  // The first createStream() has already loaded the models, so this explicit call must not run the
  // loader again.
  session.initialize();
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(script_->recognizersMade, 2) << "each recogniser has its own batch recogniser";
  const auto active = session.activeStreams();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active.at(AudioSource::microphone), microphone);
  EXPECT_EQ(session.getStream(AudioSource::system), system);

  EXPECT_THAT(sessionLines(log),
              ElementsAre("Created new SlidingWindowAsrSession", "Loading ASR models for session...",
                          "ASR models loaded successfully", "Creating new stream for source: microphone",
                          "Stream already exists for source: microphone. Returning existing stream.",
                          "Creating new stream for source: system", "Models already loaded, skipping initialization"));

  // The recognisers run.
  script_->answer = [](size_t, const WindowCall&) { return tokens({3}, 0.9f); };
  // One buffer of 16000 samples, a second of audio at 16 kHz.
  streamIndexedAudio(*microphone, 0, 16000);
  EXPECT_EQ(microphone->finish(), "t3");
}

TEST_F(SessionTest, FailedCreationsLeaveTheRegistryEmpty) {
  SlidingWindowAsrSession session(deps());
  loadFailure_ = true;
  try {
    session.createStream(AudioSource::microphone);
    ADD_FAILURE() << "no error";
  } catch (const AsrModelsError& e) {
    EXPECT_STREQ(e.what(), "Failed to download ASR models: hub unreachable");
  }
  EXPECT_TRUE(session.activeStreams().empty());

  // A start that fails keeps the models but stores no recogniser.
  loadFailure_ = false;
  // Priming number 0 belongs to this second attempt, because the first one failed in the loader
  // before any recogniser was primed. The retry below is number 1 and gets through.
  script_->primeAnswer = [](int index) {
    if (index == 0) throw ASRError::notInitialized();
  };
  EXPECT_THROW(session.createStream(AudioSource::microphone), ASRError);
  EXPECT_TRUE(session.activeStreams().empty());
  // One failed load and one successful load. The third creation leaves the count at 2, which shows
  // that the models survived the failed start.
  EXPECT_EQ(loads_, 2);

  EXPECT_NE(session.createStream(AudioSource::microphone), nullptr);
  EXPECT_EQ(loads_, 2);

  // Must be set before createEngine(), since the fake copies the flag when it is constructed.
  engineLoadFails_ = true;
  SlidingWindowAsrSession engines(deps(true));
  EXPECT_THROW(engines.createEngine(V::nemotron560ms, AudioSource::system), ASRError);
  EXPECT_EQ(engines.getEngine(AudioSource::system), nullptr);
}

TEST_F(SessionTest, RemovedEntriesAreForgottenNotStopped) {
  SlidingWindowAsrSession session(deps(true));
  auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  auto engine = session.createEngine(V::parakeetEou160ms, AudioSource::microphone);
  // Starts after both creations, so the log holds what the removals write. Removing a source
  // without an entry is expected to write nothing.
  testing::LogRecorder log;
  session.removeStream(AudioSource::system);
  session.removeEngine(AudioSource::system);
  EXPECT_TRUE(sessionLines(log).empty());

  session.removeStream(AudioSource::microphone);
  session.removeEngine(AudioSource::microphone);
  EXPECT_THAT(sessionLines(log),
              ElementsAre("Removed stream for source: microphone", "Removed engine for source: microphone"));
  EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
  // The cast holds because deps(true) makes the factory return FakeEngine. Zero resets separates
  // removal from cleanup(), which does reset engines.
  EXPECT_EQ(static_cast<FakeEngine&>(*engine).resets, 0);

  script_->answer = [](size_t, const WindowCall&) { return tokens({3}, 0.9f); };
  // The pointer kept by the test still transcribes after its entry is gone, so removal has not
  // cancelled the recogniser.
  streamIndexedAudio(*stream, 0, 16000);
  EXPECT_EQ(stream->finish(), "t3");
}

TEST_F(SessionTest, CatalogueEnginesAndCleanup) {
  testing::TempDir data;
  // Has to be in place before defaultCacheDirectory() is asked below, so that the fixture models
  // are written under the temporary directory and found there by the engine.
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  testing::FixtureEouSpec spec;
  spec.rules = {{0, 0, -1, 3}};
  testing::writeFixtureEouModels(StreamingEouAsrManager::defaultCacheDirectory() / "parakeet-eou-streaming" / "160ms",
                                 spec);

  SlidingWindowAsrSession session(deps());
  // Held until the end of the test. While this object lives, its address cannot be reused, so the
  // last comparison really proves that a different recogniser was made.
  auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  testing::LogRecorder log;
  auto engine = session.createEngine(V::parakeetEou160ms, AudioSource::system);
  EXPECT_TRUE(log.contains(Level::info, "Creating Parakeet EOU 120M (160ms) engine for source: system"));
  // A Nemotron engine asked for a source that has one: the EOU engine it has.
  auto same = session.createEngine(V::nemotron560ms, AudioSource::system);
  EXPECT_EQ(same, engine);
  EXPECT_EQ(same->displayName(), "Parakeet EOU 120M (160ms)");
  EXPECT_TRUE(log.contains(Level::warning, "Engine already exists for source: system. Returning existing engine."));
  // 2560 samples at 16 kHz last 160 ms, the chunk length of the variant requested.
  engine->appendAudio(AudioPCMBuffer::fromMonoFloats(std::vector<float>(2560, 0.0f), 16000));
  EXPECT_EQ(engine->finish(), "t3");

  log.clear();
  session.cleanup();
  // The recogniser's own cancellation line comes before the session's line about it, so the
  // session reports a stream once it has been cancelled. Streams are dealt with before engines.
  EXPECT_THAT(sessionLines(log),
              ElementsAre("Cleaning up SlidingWindowAsrSession...", "SlidingWindowAsrManager cancelled",
                          "Cancelled stream for source: microphone", "Reset engine for source: system",
                          "SlidingWindowAsrSession cleanup complete"));
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);

  // Usable again: the models are loaded anew.
  EXPECT_NE(session.createStream(AudioSource::microphone), stream);
  EXPECT_EQ(loads_, 2);
}

TEST_F(SessionTest, CleanupIgnoresAnEngineResetFailure) {
  engineResetFails_ = true;
  SlidingWindowAsrSession session(deps(true));
  auto engine = session.createEngine(V::nemotron1120ms, AudioSource::microphone);
  testing::LogRecorder log;
  // The reset throws inside this call. An exception leaving cleanup() would fail the test here,
  // and the remaining log lines show that it carried on to its end.
  session.cleanup();
  EXPECT_EQ(static_cast<FakeEngine&>(*engine).resets, 1);
  EXPECT_THAT(sessionLines(log),
              ElementsAre("Cleaning up SlidingWindowAsrSession...", "Reset engine for source: microphone",
                          "SlidingWindowAsrSession cleanup complete"));
}

TEST_F(SessionTest, OverlappingCreationsShareOneObject) {
  // Before: two overlapping creations for one source both made a recogniser; the later
  // replaced the earlier in the registry, which then ran on unknown to the session.
  testing::LogRecorder log;
  SlidingWindowAsrSession session(deps(true));
  loadGate_.close();
  // Declared before the threads that write them, so they outlive those threads even if an
  // assertion returns early and the jthread destructors do the joining.
  std::shared_ptr<SlidingWindowAsrManager> first, second, system;
  std::jthread a([&] { first = session.createStream(AudioSource::microphone); });
  // The order matters: the first caller must be inside the loader before the second starts, or
  // either could become the creator. The log line awaited next proves that the second caller is
  // waiting for the first one's stream.
  ASSERT_TRUE(eventually([&] { return loads_ == 1; }));
  std::jthread b([&] { second = session.createStream(AudioSource::microphone); });
  ASSERT_TRUE(eventually([&] { return log.contains("Waiting for the stream being created for source: microphone"); }));
  // Another source, so this caller has no stream creation to join and waits for the shared model
  // load instead.
  std::jthread c([&] { system = session.createStream(AudioSource::system); });
  ASSERT_TRUE(eventually([&] { return log.contains("Waiting for the models being loaded"); }));
  loadGate_.open();
  // The results are plain pointers written by the threads, so they may be read only after the
  // joins.
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(first, second);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(system, first);
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(script_->recognizersMade, 2);
  EXPECT_EQ(session.getStream(AudioSource::microphone), first);

  // Engines likewise, whatever variant the second caller asks for.
  engineGate_.close();
  std::shared_ptr<StreamingAsrManager> engineA, engineB;
  std::jthread d([&] { engineA = session.createEngine(V::parakeetEou320ms, AudioSource::system); });
  ASSERT_TRUE(eventually([&] { return enginesMade_ == 1; }));
  // Asks for a different variant than the creation in progress. The 320ms name checked below shows
  // that the first caller's choice wins.
  std::jthread e([&] { engineB = session.createEngine(V::nemotron560ms, AudioSource::system); });
  ASSERT_TRUE(eventually([&] { return log.contains("Waiting for the engine being created for source: system"); }));
  engineGate_.open();
  d.join();
  e.join();
  EXPECT_EQ(engineA, engineB);
  EXPECT_EQ(enginesMade_, 1);
  EXPECT_EQ(engineA->displayName(), "Parakeet EOU 120M (320ms)");
}

// Before: a creation that finished after cleanup() was registered in the emptied session, and
// its recogniser ran on although cleanup had cancelled everything.
TEST_F(SessionTest, CreationsFinishingAfterCleanupAreDropped) {
  testing::LogRecorder log;
  SlidingWindowAsrSession session(deps(true));
  Gate primeGate;
  primeGate.close();
  script_->primeAnswer = [&](int) { primeGate.pass(); };
  std::shared_ptr<SlidingWindowAsrManager> stream;
  std::jthread a([&] { stream = session.createStream(AudioSource::microphone); });
  // The script counts a priming and then calls primeAnswer outside its mutex, so this wait can see
  // the count while the recogniser is held at primeGate. The models are loaded by then, but the
  // stream is not yet registered.
  ASSERT_TRUE(script_->waitFor([&] { return script_->primes == 1; }));
  engineGate_.close();
  std::shared_ptr<StreamingAsrManager> engine;
  std::jthread b([&] { engine = session.createEngine(V::parakeetEou320ms, AudioSource::system); });
  ASSERT_TRUE(eventually([&] { return enginesMade_ == 1; }));

  // Runs while both creations are held, so neither object is in the registry for it to find. The
  // creating calls have to notice the cleanup when they resume.
  session.cleanup();
  primeGate.open();
  engineGate_.open();
  a.join();
  b.join();
  // The callers still receive their objects rather than null or an exception, though the session
  // does not keep them.
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
  EXPECT_EQ(static_cast<FakeEngine&>(*engine).resets, 1) << "reset as cleanup resets every engine";
  streamIndexedAudio(*stream, 0, 16000);
  EXPECT_EQ(stream->finish(), "") << "cancelled as cleanup cancels every recogniser";
  // No window reached the batch recogniser, so the empty transcript comes from cancellation and
  // not from an empty answer.
  EXPECT_TRUE(script_->recorded().empty());

  // The next creation starts afresh, models included.
  script_->primeAnswer = nullptr;
  EXPECT_NE(session.createStream(AudioSource::microphone), stream);
  EXPECT_EQ(loads_, 2);
}

TEST_F(SessionTest, OverlappingCreationsShareAFailure) {
  testing::LogRecorder log;
  SlidingWindowAsrSession session(deps());
  loadFailure_ = true;
  loadGate_.close();
  std::atomic<int> failures{0};
  // Catches just the loader's error type. Any other exception would escape the thread function and
  // end the process.
  auto create = [&] {
    try {
      session.createStream(AudioSource::microphone);
    } catch (const AsrModelsError&) {
      ++failures;
    }
  };
  std::jthread a(create);
  ASSERT_TRUE(eventually([&] { return loads_ == 1; }));
  std::jthread b(create);
  ASSERT_TRUE(eventually([&] { return log.contains("Waiting for the stream being created for source: microphone"); }));
  loadGate_.open();
  a.join();
  b.join();
  EXPECT_EQ(failures, 2);
  // Two failures from one load: the waiting caller receives the creator's error instead of trying
  // again, which would have made this 2.
  EXPECT_EQ(loads_, 1);
  EXPECT_TRUE(session.activeStreams().empty());
}

TEST_F(SessionTest, ConcurrentCreationsFromManyThreads) {
  SlidingWindowAsrSession session(deps(true));
  constexpr int threads = 8;
  std::vector<std::shared_ptr<SlidingWindowAsrManager>> got(threads * 10);
  {
    // The enclosing block joins the workers at its end, before their results are read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Neighbouring threads ask for opposite sources at the same step, and each thread
          // alternates. Thread 3 at step 4 gives 7 % 2 = 1, the system source.
          const auto source = (t + i) % 2 ? AudioSource::system : AudioSource::microphone;
          // Thread t writes slots t * 10 to t * 10 + 9 and no others, so the vector needs no lock.
          got[static_cast<size_t>(t * 10 + i)] = session.createStream(source, SlidingWindowAsrConfig::streaming());
          (void)session.getStream(source);
          (void)session.activeStreams();
          session.createEngine(V::parakeetEou160ms, source);
        }
      });
  }
  // All 80 calls must have returned the object that is registered now; a duplicate handed out
  // briefly and then replaced would show up here.
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i], session.getStream(got[i]->source())) << i;
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(script_->recognizersMade, 2);
  EXPECT_EQ(enginesMade_, 2);

  // Creations, removals and cleanups mixed: nothing to count, only nothing may break.
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const auto source = (t + i) % 2 ? AudioSource::system : AudioSource::microphone;
          // Each thread cycles through the four operations from a different offset: threads 0 to 3
          // begin with cases 0, 3, 2 and 1. Ten steps take each thread through every case at least
          // twice.
          switch ((t * 7 + i) % 4) {
            case 0:
              // A cleanup between the load and the start drops the new recogniser, not the call.
              session.createStream(source, SlidingWindowAsrConfig::streaming());
              break;
            case 1: session.removeStream(source); break;
            case 2: session.createEngine(V::nemotron560ms, source); break;
            case 3: session.cleanup(); break;
          }
        }
      });
  }
  // Which entries survive the mix depends on timing, so a last cleanup brings the session to a
  // known state before the check.
  session.cleanup();
  EXPECT_TRUE(session.activeStreams().empty());
}

}  // namespace
}  // namespace vornic
