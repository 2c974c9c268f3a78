#include "vornic/asr/streaming/sliding_window_asr_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "tests/asr/asr_test_support.h"
#include "tests/asr/streaming/sliding_window_test_support.h"
#include "tests/support/log_recorder.h"
#include "tests/support/patience.h"
#include "vornic/audio/audio_converter.h"

namespace vornic {
namespace {

using streamtest::Script;
using streamtest::streamIndexedAudio;
using streamtest::tokens;
using streamtest::WindowCall;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Level = AppLogger::Level;

// ---- Configuration, update and error values ----

TEST(SlidingWindowAsrConfigTest, PresetsCustomAndSampleCounts) {
  using C = SlidingWindowAsrConfig;
  EXPECT_EQ(C::defaultConfig(), C(15.0, 2.0, 10.0, 2.0, 10.0, 0.85));
  EXPECT_EQ(C::streaming(), C(11.0, 1.0, 2.0, 2.0, 10.0, 0.80));
  EXPECT_EQ(C::custom(1.5, 0.9), C(1.5, 0.75, 10.0, 2.0, 10.0, 0.9));
  EXPECT_EQ(C::custom(4, 0.7).hypothesisChunkSeconds, 1.0);
  EXPECT_EQ(C(0.6, 8), C::custom(8, 0.6));
  EXPECT_EQ(C::streaming().asrConfig(), C::defaultConfig().asrConfig());
  EXPECT_EQ(C::defaultConfig().asrConfig(), ASRConfig::defaultConfig());

  const C config;
  EXPECT_EQ(config.sampleCount(0.00005), 0);
  EXPECT_EQ(config.sampleCount(15), 240000);
  EXPECT_EQ(config.sampleCount(2.5), 40000);
  EXPECT_EQ(config.sampleCount(-0.00009), -1);  // toward zero
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300})
    EXPECT_THROW(config.sampleCount(bad), SlidingWindowAsrError) << bad;
}

TEST(SlidingWindowAsrErrorTest, DescriptionsAndUpdateTokens) {
  EXPECT_EQ(SlidingWindowAsrError::modelsNotLoaded().errorDescription(), "ASR models have not been loaded");
  EXPECT_EQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).errorDescription(),
            "A stream already exists for source: system");
  EXPECT_EQ(SlidingWindowAsrError::invalidConfiguration("x").errorDescription(), "Invalid configuration: x");
  EXPECT_EQ(SlidingWindowAsrError::bufferOverflow().errorDescription(), "Audio buffer overflow occurred");
  auto wrapped = SlidingWindowAsrError::modelProcessingFailed(std::make_exception_ptr(ASRError::notInitialized()));
  EXPECT_EQ(wrapped.errorDescription(),
            "Model processing failed: AsrManager not initialized. Call initialize() first.");
  EXPECT_EQ(SlidingWindowAsrError::audioBufferProcessingFailed(std::make_exception_ptr(std::runtime_error("r")))
                .errorDescription(),
            "Audio buffer processing failed: r");

  SlidingWindowTranscriptionUpdate update{"a", true, 0.9f, {}, {1, 2}, {}};
  EXPECT_TRUE(update.tokens().empty());
  update.tokenTimings = {{"a", 1, 0, 0.08, 0.9f}, {" b", 2, 0.08, 0.16, 0.9f}};
  EXPECT_THAT(update.tokens(), ElementsAre("a", " b"));
}

// ---- Recogniser over the scripted batch recogniser ----

class SlidingWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<SlidingWindowAsrManager> make(const SlidingWindowAsrConfig& config) {
    return std::make_unique<SlidingWindowAsrManager>(config, streamtest::scriptedFactory(script_));
  }
  std::unique_ptr<SlidingWindowAsrManager> started(const SlidingWindowAsrConfig& config) {
    auto manager = make(config);
    manager->start(streamtest::vocabularyOnlyModels(), AudioSource::microphone);
    return manager;
  }
  bool waitForCalls(size_t n) {
    return script_->waitFor([&] { return script_->calls.size() >= n; });
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

TEST_F(SlidingWindowTest, UnusableGeometryIsRefusedBeforeAnyWindow) {
  const double nan = std::nan("");
  struct Case {
    SlidingWindowAsrConfig config;
    const char* field;
  };
  for (const Case& c : {Case{{0.00005, 1, 10, 2, 10, 0.8}, "chunkSeconds"},
                        Case{{0, 1, 10, 2, 10, 0.8}, "chunkSeconds"},
                        Case{{nan, 1, 10, 2, 10, 0.8}, "chunkSeconds"},
                        Case{{1e300, 1, 10, 2, 10, 0.8}, "chunkSeconds"},
                        Case{{5, 1, -1, 2, 10, 0.8}, "leftContextSeconds"},
                        Case{{5, 1, 10, INFINITY, 10, 0.8}, "rightContextSeconds"},
                        Case{{4e14, 1, 4e14, 4e14, 10, 0.8}, "window"}}) {
    auto manager = make(c.config);
    try {
      manager->start(streamtest::vocabularyOnlyModels());
      ADD_FAILURE() << "accepted " << c.field;
    } catch (const SlidingWindowAsrError& e) {
      EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
      EXPECT_THAT(e.what(), HasSubstr(c.field));
    }
  }
  // The smallest usable chunk, one sample, runs: three windows and, as they have no right
  // context, the one that ends the stream.
  auto manager = started({1.0 / 16000, 0, 0, 0, 10, 0.8});
  streamIndexedAudio(*manager, 0, 3);
  manager->finish();
  EXPECT_EQ(script_->recorded().size(), 4u);
}

TEST_F(SlidingWindowTest, WindowScheduleAndFinalFlush) {
  struct Case {
    const char* name;
    SlidingWindowAsrConfig config;
    int64_t seconds;
    std::vector<WindowCall> windows;
  };
  const auto d = SlidingWindowAsrConfig::defaultConfig();
  const auto s = SlidingWindowAsrConfig::streaming();
  const std::vector<Case> cases = {
      // Windows start on the frame grid (80,000 is frame 62.5: the window starts at frame 63);
      // a flush window that is not the last keeps its right context.
      {"default 47 s", d, 47,
       {{0, 272000, false}, {80640, 431360, false}, {320000, 432000, false}, {560640, 191360, true}}},
      {"streaming 35 s", s, 35,
       {{0, 208000, false}, {144640, 239360, false}, {320000, 240000, false}, {496640, 63360, true}}},
      {"default 16 s", d, 16, {{0, 256000, false}, {80640, 175360, true}}},
      {"default 17 s", d, 17, {{0, 272000, false}, {80640, 191360, true}}},
      {"default 20 s", d, 20, {{0, 272000, false}, {80640, 239360, true}}},
      {"default 5 s", d, 5, {{0, 80000, true}}},
      {"empty", d, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<Script>();
    auto manager = started(c.config);
    streamIndexedAudio(*manager, 0, c.seconds * 16000, 1600);
    manager->finish();
    EXPECT_EQ(script_->recorded(), c.windows);
  }
}

TEST_F(SlidingWindowTest, StreamingWindowIsTranscribedOnceItsLastSampleArrives) {
  for (const auto& [config, end] : {std::pair{SlidingWindowAsrConfig::defaultConfig(), 272000},
                                    std::pair{SlidingWindowAsrConfig::streaming(), 208000}}) {
    script_ = std::make_shared<Script>();
    auto manager = started(config);
    streamIndexedAudio(*manager, 0, end);
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(script_->recorded().front(), (WindowCall{0, end, false}));
  }
}

TEST(SlidingWindowFrameOffsetTest, WindowStartInWholeFrames) {
  EXPECT_THAT(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 80000), ElementsAre(62, 67));
  EXPECT_THAT(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 1279), ElementsAre(0, 5));
  EXPECT_THAT(SlidingWindowAsrManager::applyGlobalFrameOffset({3}, 0), ElementsAre(3));
  EXPECT_TRUE(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 80000).empty());
}

TEST_F(SlidingWindowTest, ConfirmationLagsOneWindowAndFinishGivesEveryToken) {
  script_->answer = [](size_t index, const WindowCall&) {
    switch (index) {
      case 0: return tokens({3}, 0.9f);         // confirmed
      case 1: return tokens({6, 9}, 0.95f);     // confirmed: promotes window 0
      case 2: return tokens({12}, 0.5f);        // low confidence: replaces volatile
      default: return AsrManager::ChunkResult{};  // silence
    }
  };
  testing::LogRecorder log;
  auto manager = started(SlidingWindowAsrConfig::streaming());
  auto updates = manager->transcriptionUpdates();
  struct Step {
    int64_t until;
    std::string text;
    bool confirmed;
    float confidence;
    std::string confirmedText, volatileText;
  };
  const std::vector<Step> steps = {{208000, "t3", true, 0.9f, "", "t3"},
                                   {384000, "t6 t9", true, 0.95f, "t3", "t6 t9"},
                                   {560000, "t12", false, 0.5f, "t3", "t12"},
                                   {736000, "", false, 0.1f, "t3", ""}};
  int64_t fed = 0;
  for (const auto& step : steps) {
    streamIndexedAudio(*manager, fed, step.until);
    fed = step.until;
    auto update = updates.next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, step.text);
    EXPECT_EQ(update->isConfirmed, step.confirmed);
    EXPECT_FLOAT_EQ(update->confidence, step.confidence);
    EXPECT_EQ(manager->confirmedTranscript(), step.confirmedText);
    EXPECT_EQ(manager->volatileTranscript(), step.volatileText);
  }
  EXPECT_TRUE(log.contains(Level::debug, "VOLATILE (0.5): low confidence - updated volatile 't12'"));
  EXPECT_TRUE(log.contains(Level::debug, "CONFIRMED (0.95, 24.0s context): promoted to confirmed"));
  EXPECT_EQ(manager->finish(), "t3 t6 t9 t12");
  EXPECT_TRUE(log.contains(Level::info, "Final transcription: 12 characters"));
}

TEST_F(SlidingWindowTest, WindowsBeforeMinimumContextAreNotConfirmed) {
  script_->answer = [](size_t, const WindowCall&) { return tokens({3}, 1.0f); };
  testing::LogRecorder log;
  auto manager = started(SlidingWindowAsrConfig::custom(2, 0.5));
  auto updates = manager->transcriptionUpdates();
  streamIndexedAudio(*manager, 0, 64000);
  auto first = updates.next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->isConfirmed);
  EXPECT_TRUE(log.contains(Level::debug, "insufficient context (4.0s)"));
  // Token timings count from the start of the stream.
  ASSERT_EQ(first->tokenTimings.size(), 1u);
  EXPECT_EQ(first->tokenIds, std::vector<int>{3});
  manager->cancel();
}

TEST_F(SlidingWindowTest, OneUpdatePerWindowAndOnlyTheNewestStreamReceives) {
  script_->answer = [](size_t index, const WindowCall&) { return tokens({3 * static_cast<int>(index + 1)}, 0.9f); };
  auto manager = started(SlidingWindowAsrConfig::streaming());
  auto first = manager->transcriptionUpdates();
  auto second = manager->transcriptionUpdates();
  streamIndexedAudio(*manager, 0, 208000);
  auto update = second.next();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->text, "t3");
  bool timedOut = false;
  EXPECT_FALSE(first.next(std::chrono::milliseconds(50), &timedOut));
  EXPECT_TRUE(timedOut) << "the replaced stream is not ended";

  // Before: ending an older stream cleared whichever producer end was current, silencing the newest.
  { auto dropped = std::move(first); }
  streamIndexedAudio(*manager, 208000, 384000);
  update = second.next();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->text, "t6");

  manager->finish();
  update = second.next(std::chrono::milliseconds(50), &timedOut);
  ASSERT_TRUE(update) << "the flush window is published too";
  EXPECT_EQ(update->text, "t9");
  manager->cancel();
  EXPECT_FALSE(second.next()) << "cancel ends the update stream";
}

TEST_F(SlidingWindowTest, FinishWithoutStartAndCancelThenFinish) {
  EXPECT_EQ(make(SlidingWindowAsrConfig::streaming())->finish(), "");

  testing::LogRecorder log;
  script_->answer = [](size_t index, const WindowCall&) { return tokens({3 * static_cast<int>(index + 1)}, 0.9f); };
  auto manager = started(SlidingWindowAsrConfig::streaming());
  auto updates = manager->transcriptionUpdates();
  streamIndexedAudio(*manager, 0, 208000);
  ASSERT_TRUE(updates.next());
  script_->hold();
  streamIndexedAudio(*manager, 208000, 400000);
  ASSERT_TRUE(script_->waitFor([&] { return script_->windowWaiting; }));

  // Cancelling while a model call runs returns without waiting for it.
  auto cancelled = std::async(std::launch::async, [&] { manager->cancel(); });
  EXPECT_EQ(cancelled.wait_for(testing::generous(std::chrono::seconds(30))), std::future_status::ready);
  streamIndexedAudio(*manager, 400000, 600000);  // after the input ended: dropped
  script_->release();
  EXPECT_EQ(manager->finish(), "t3");
  EXPECT_EQ(script_->recorded().size(), 2u) << "the flush after cancel makes no model call";
  EXPECT_FALSE(updates.next());
  EXPECT_FALSE(log.contains("Attempting error recovery"));
}

TEST_F(SlidingWindowTest, ResetDuringAWindowDropsItsResult) {
  script_->answer = [](size_t index, const WindowCall&) {
    return index == 0 ? tokens({3, 6}, 0.9f) : index == 1 ? tokens({9}, 0.9f) : AsrManager::ChunkResult{};
  };
  auto manager = started(SlidingWindowAsrConfig::streaming());
  script_->hold();
  streamIndexedAudio(*manager, 0, 208000);
  ASSERT_TRUE(script_->waitFor([&] { return script_->windowWaiting; }));

  // Before: the window finished after the reset, kept its tokens and moved the fresh position on.
  auto resetDone = std::async(std::launch::async, [&] { manager->reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  script_->release();
  resetDone.get();
  {
    std::lock_guard lock(script_->mutex);
    EXPECT_THAT(script_->events, ElementsAre("prime", "window 0 done", "prime"))
        << "the decoder is re-primed after the window, not before";
  }
  EXPECT_EQ(manager->volatileTranscript(), "");

  streamIndexedAudio(*manager, 0, 208000);
  ASSERT_TRUE(waitForCalls(2));
  const auto second = script_->recorded()[1];
  EXPECT_EQ(second, (WindowCall{0, 208000, false})) << "audio after a reset counts from sample 0";
  EXPECT_TRUE(second.previousTokens.empty());
  EXPECT_EQ(manager->finish(), "t9");
}

// Before: the second window, copied out of the buffer before the reset, was transcribed after
// it: its old text reached the fresh transcript and its advance skipped the first 9 s of the
// fresh stream.
TEST_F(SlidingWindowTest, ResetWhileOneInputCompletesTwoWindows) {
  script_->answer = [](size_t index, const WindowCall&) { return tokens({3 * static_cast<int>(index + 1)}, 0.9f); };
  auto manager = started(SlidingWindowAsrConfig::streaming());
  script_->hold();
  streamIndexedAudio(*manager, 0, 384000, 384000);  // one input completes windows 0 and 1
  ASSERT_TRUE(script_->waitFor([&] { return script_->windowWaiting; }));
  auto resetDone = std::async(std::launch::async, [&] { manager->reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  script_->release();
  resetDone.get();

  streamIndexedAudio(*manager, 0, 208000);
  EXPECT_EQ(manager->finish(), "t6 t9");
  const auto calls = script_->recorded();
  EXPECT_THAT(calls, ElementsAre(WindowCall{0, 208000, false}, WindowCall{0, 208000, false},
                                 WindowCall{144640, 63360, true}))
      << "the fresh stream is transcribed from its sample 0, and nothing of the old one";
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].previousTokens.empty());
}

TEST_F(SlidingWindowTest, SecondStartIsRefusedAndTheFirstRunsOn) {
  script_->answer = [](size_t, const WindowCall&) { return tokens({3}, 0.9f); };
  auto manager = started(SlidingWindowAsrConfig::streaming());
  try {
    manager->start(streamtest::vocabularyOnlyModels(), AudioSource::system);
    ADD_FAILURE() << "second start accepted";
  } catch (const SlidingWindowAsrError& e) {
    EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::streamAlreadyExists);
  }
  EXPECT_EQ(manager->source(), AudioSource::microphone);
  streamIndexedAudio(*manager, 0, 16000);
  EXPECT_EQ(manager->finish(), "t3");
}

TEST_F(SlidingWindowTest, FailedWindowIsLoggedSkippedAndStillAdvances) {
  testing::LogRecorder log;
  script_->answer = [](size_t index, const WindowCall&) {
    if (index == 0) throw ASRError::processingFailed("boom");
    return tokens({6}, 0.9f);
  };
  auto manager = started(SlidingWindowAsrConfig::streaming());
  auto updates = manager->transcriptionUpdates();
  streamIndexedAudio(*manager, 0, 384000);
  auto update = updates.next();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->text, "t6") << "no update for the failed window";
  EXPECT_EQ(script_->recorded()[1].start, 144640);
  EXPECT_TRUE(log.contains(Level::error, "Model processing error: Model processing failed: ASR processing failed: boom"));
  EXPECT_TRUE(log.contains(Level::warning, "Attempting error recovery for: modelProcessingFailed("));
  manager->cancel();
}

TEST_F(SlidingWindowTest, BuffersInOtherFormatsAreConvertedAndEmptyOnesIgnored) {
  auto manager = started(SlidingWindowAsrConfig::streaming());
  AudioPCMBuffer stereo(AudioFormat{AudioCommonFormat::pcmFormatFloat32, 48000, 2, false}, 48000);
  stereo.setFrameLength(48000);
  for (uint32_t ch = 0; ch < 2; ++ch)
    for (int i = 0; i < 48000; ++i) stereo.floatChannelData(ch)[i] = 0.25f;
  manager->streamAudio(stereo);
  manager->streamAudio(AudioPCMBuffer(AudioFormat::floatMono(16000), 0));
  manager->finish();
  const auto calls = script_->recorded();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NEAR(static_cast<double>(calls[0].length), 16000, 16);
}

// Before: each buffer was converted on its own, losing or gaining samples at every buffer
// boundary (about 1 s per 17 minutes at 48 kHz in 1024-frame buffers) and the stream's last
// samples held by the filter.
TEST_F(SlidingWindowTest, LiveAudioAtOtherRatesGivesTheSamplesOfTheWholeRecording) {
  // Chunks of 16 frames and no context: the windows tile the stream, so their lengths add up
  // to the samples received.
  const SlidingWindowAsrConfig tiles(1.28, 1, 0, 0, 10, 0.8);
  for (const double rate : {48000.0, 44100.0}) {
    for (const int64_t frames : {512, 1024}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz in " + std::to_string(frames) + "-frame buffers");
      std::vector<float> recording(static_cast<size_t>(rate * 10));
      for (size_t i = 0; i < recording.size(); ++i)
        recording[i] = 0.3f * static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
      const size_t whole = AudioConverter().resample(recording, rate).size();

      script_ = std::make_shared<Script>();
      auto manager = started(tiles);
      for (size_t i = 0; i < recording.size(); i += static_cast<size_t>(frames)) {
        const size_t n = std::min(static_cast<size_t>(frames), recording.size() - i);
        manager->streamAudio(AudioPCMBuffer::fromMonoFloats(std::span(recording).subspan(i, n), rate));
      }
      manager->finish();
      int64_t received = 0;
      for (const auto& call : script_->recorded()) received += call.length;
      EXPECT_EQ(received, static_cast<int64_t>(whole));
    }
  }
}

// Before: a NaN went into the queue and into the encoder of every window holding it.
TEST_F(SlidingWindowTest, NonFiniteBuffersAreRefusedAndTheStreamGoesOn) {
  auto manager = started(SlidingWindowAsrConfig::custom(1, 0.5));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    std::vector<float> samples(1600, 0.1f);
    samples[800] = bad;
    try {
      manager->streamAudio(AudioPCMBuffer::fromMonoFloats(samples, 16000));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const SlidingWindowAsrError& e) {
      EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::audioBufferProcessingFailed);
    }
  }
  AudioPCMBuffer stereo(AudioFormat{AudioCommonFormat::pcmFormatFloat32, 48000, 2, true}, 480);
  stereo.setFrameLength(480);
  for (int i = 0; i < 960; ++i) stereo.floatChannelData(0)[i] = i == 959 ? nan : 0.1f;
  EXPECT_THROW(manager->streamAudio(stereo), SlidingWindowAsrError) << "the second channel's last sample";
  streamIndexedAudio(*manager, 0, 16000);
  manager->finish();
  const auto calls = script_->recorded();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (WindowCall{0, 16000, true})) << "only the clean audio, numbered from 0";
}

TEST_F(SlidingWindowTest, ConcurrentStreamingCancelAndFinish) {
  script_->answer = [](size_t, const WindowCall&) { return tokens({3}, 0.9f); };
  auto manager = started({0.5, 0.5, 0.25, 0.25, 10, 0.8});
  auto updates = manager->transcriptionUpdates();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) streamIndexedAudio(*manager, 0, 1600, 800);
      if (t == 0) manager->cancel();
      if (t == 1) (void)manager->volatileTranscript();
    });
  threads.emplace_back([&] { (void)manager->finish(); });
  threads.emplace_back([&] { (void)manager->finish(); });
  threads.clear();
  manager->cancel();
  while (updates.next()) {
  }
  SUCCEED();
}

// ---- End to end with the real batch recogniser and the scripted transducer ----

// Token ids with their start times, on the stream's clock.
using TimedIds = std::vector<std::pair<int, double>>;

TimedIds timedIds(const std::vector<TokenTiming>& timings) {
  TimedIds ids;
  for (const auto& t : timings) ids.emplace_back(t.tokenId, t.startTime);
  return ids;
}

struct LiveResult {
  std::string text;
  TimedIds tokens;  // every update's, in order
};

// The audio in 100 ms buffers through a live recogniser.
LiveResult transcribeLive(const SlidingWindowAsrConfig& config, const std::vector<float>& audio) {
  SlidingWindowAsrManager manager(config);
  manager.start(asrtest::sharedV3Bundle());
  auto updates = manager.transcriptionUpdates();
  for (size_t i = 0; i < audio.size(); i += 1600) {
    const size_t n = std::min<size_t>(1600, audio.size() - i);
    manager.streamAudio(AudioPCMBuffer::fromMonoFloats(std::span(audio).subspan(i, n), 16000));
  }
  LiveResult live{manager.finish(), {}};
  bool timedOut = false;
  while (auto update = updates.next(std::chrono::milliseconds(1), &timedOut)) {
    EXPECT_EQ(update->tokenIds.size(), update->tokenTimings.size());
    const auto ids = timedIds(update->tokenTimings);
    live.tokens.insert(live.tokens.end(), ids.begin(), ids.end());
  }
  return live;
}

// Live text and tokens equal the batch transcription of the whole recording. Unless told
// otherwise, that is the script's.
void expectLiveEqualsBatch(AsrManager& batch, const SlidingWindowAsrConfig& config,
                           const std::vector<testing::ScriptedToken>& script, int64_t totalSamples,
                           bool batchGivesTheScript = true) {
  const auto audio = testing::scriptedAudio(script, totalSamples);
  const ASRResult expected = batch.transcribe(audio);
  if (batchGivesTheScript) {
    ASSERT_EQ(expected.text, testing::expectedText(script)) << "the batch transcription is the reference";
  }
  const LiveResult live = transcribeLive(config, audio);
  EXPECT_EQ(live.text, expected.text);
  EXPECT_EQ(live.tokens, timedIds(expected.tokenTimings.value_or(std::vector<TokenTiming>{})))
      << "token for token, on the stream's clock";
}

// Before: a token at the very end of a stream that ended within one frame after a chunk
// boundary was dropped by the window before the last (its duration ran past that window's
// audio), and the last window, holding under one frame of new audio, started past its end and
// skipped the end-of-stream pass (or, without left context, did not hold the frames that pass
// looks at): the last word was lost.
TEST(SlidingWindowEndToEndTest, StreamEndingJustAfterAChunkBoundaryKeepsItsLastToken) {
  AsrManager batch(ASRConfig::defaultConfig());
  batch.loadModels(asrtest::sharedV3Bundle());
  // The presets, and no left context with and without right context. Samples past the
  // boundary: the first-frame edge, both sides of the first frame boundary (where the chunk
  // boundary lies on the frame grid, for even multiples of these chunks, and half a frame off
  // it, for odd ones), one frame, and samples between.
  struct Boundary {
    int64_t chunks;
    std::vector<int64_t> offsets;
  };
  const std::vector<Boundary> boundaries = {{1, {1, 320, 639, 640, 641, 1000, 1280}},
                                           {2, {1, 500, 977, 1279, 1280, 1281}}};
  for (const auto& config :
       {SlidingWindowAsrConfig::defaultConfig(), SlidingWindowAsrConfig::streaming(),
        SlidingWindowAsrConfig{5.0, 1, 0.0, 0.0, 10, 0.8}, SlidingWindowAsrConfig{5.0, 1, 0.0, 2.0, 10, 0.8}}) {
    for (const auto& [k, offsets] : boundaries) {
      for (size_t i = 0; i < offsets.size(); ++i) {
        for (int durationClass : {1, 3}) {
          const int64_t total = k * config.chunkSamples() + offsets[i];
          SCOPED_TRACE("chunk " + std::to_string(config.chunkSamples()) + " x " + std::to_string(k) + " + " +
                       std::to_string(offsets[i]) + " samples, right context " +
                       std::to_string(config.rightContextSamples()) + ", last token's duration class " +
                       std::to_string(durationClass));
          // A token on the last whole frame, its duration running to the end of the audio.
          const int last = static_cast<int>(total / 1280) - 1;
          auto script = testing::makeScript(last - 1, static_cast<uint32_t>(i + 10 * k), 1024, 2);
          script.push_back({script.back().tokenId % 1000 + 3, last, durationClass});
          expectLiveEqualsBatch(batch, config, script, total);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// Before: with under a few frames of right context, live kept a last token that batch drops.
TEST(SlidingWindowEndToEndTest, StreamEndingWithinItsLastTokenEndsAsTheBatchTranscriptionDoes) {
  // The window before the last could not know the stream would end within the token; the batch
  // transcription drops it (its end-of-stream pass finds it again only on the last two frames,
  // stamped on the last), so live text had a word more, or the word a frame earlier. Without
  // right context a stream ending right at a window's end had no end-of-stream pass at all.
  AsrManager batch(ASRConfig::defaultConfig());
  batch.loadModels(asrtest::sharedV3Bundle());
  for (double right : {0.0, 0.05, 0.08}) {
    for (const auto& [chunk, left] : {std::pair{5.0, 0.0}, std::pair{3.0, 2.0}}) {
      const SlidingWindowAsrConfig config{chunk, 1, left, right, 10, 0.8};
      // Where the stream ends past the end of a streaming window's audio: right there, within
      // the next frame, and a frame on.
      for (const auto& [k, offset] :
           {std::pair<int64_t, int64_t>{1, 0}, {1, 1}, {1, 640}, {1, 1281}, {2, 0}, {2, 977}}) {
        const int64_t total = k * config.chunkSamples() + config.rightContextSamples() + offset;
        const int frames = static_cast<int>((total + 1279) / 1280);
        // The last token on one of the last whole frames, its duration reaching the end or past it.
        for (int back = 0; back < 3; ++back) {
          const int frame = static_cast<int>(total / 1280) - 1 - back;
          for (int durationClass = frames - frame; durationClass <= std::min(4, frames - frame + 1); ++durationClass) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + " s, left " + std::to_string(left) + " s, right " +
                         std::to_string(right) + " s; " + std::to_string(total) + " samples, last token on frame " +
                         std::to_string(frame) + ", duration class " + std::to_string(durationClass));
            auto script = testing::makeScript(frame - 1, static_cast<uint32_t>(offset + 10 * k + back), 1024, 2);
            script.push_back({script.back().tokenId % 1000 + 3, frame, durationClass});
            expectLiveEqualsBatch(batch, config, script, total, false);
            if (::testing::Test::HasFailure()) return;
          }
        }
      }
    }
  }
}

// Before: with no right context a token whose duration crossed a seam ran past its window's
// audio and was dropped; with under one frame of left context (none, 0.05 s, or a chunk under one
// frame at the stream's start) the decoder skipped 25 frames after every seam; a window longer
// than one model input whose emission ended within the first was refused whole, losing its text.
TEST(SlidingWindowEndToEndTest, EveryWindowGeometryGivesTheBatchTranscription) {
  AsrManager batch(ASRConfig::defaultConfig());
  batch.loadModels(asrtest::sharedV3Bundle());
  struct Geometry {
    const char* name;
    SlidingWindowAsrConfig config;
    int seconds;
  };
  for (const Geometry& g : {
           Geometry{"right 0, chunk 3 s", {3.0, 1, 2.0, 0.0, 10, 0.8}, 40},
           Geometry{"right 0, chunk on the frame grid", {2.56, 1, 2.0, 0.0, 10, 0.8}, 40},
           Geometry{"right 0, left 0", {5.0, 1, 0.0, 0.0, 10, 0.8}, 40},
           Geometry{"right 0, left 0, windows longer than one model input", {20.0, 1, 0.0, 0.0, 10, 0.8}, 70},
           Geometry{"left 0", {11.0, 1, 0.0, 2.0, 10, 0.8}, 40},
           Geometry{"left 0.05 s", {11.0, 1, 0.05, 2.0, 10, 0.8}, 40},
           Geometry{"chunk 1 s, left 0", {1.0, 0.5, 0.0, 2.0, 10, 0.8}, 30},
           Geometry{"default with left 0", {15.0, 2, 0.0, 2.0, 10, 0.85}, 60},
           Geometry{"custom chunk 0.05 s", SlidingWindowAsrConfig::custom(0.05, 0.8), 6},
           Geometry{"every window over one input, emission ending in its first", {12.0, 1, 0.0, 4.0, 10, 0.8}, 40},
           Geometry{"first window over one input, emission ending in its first", {10.0, 1, 10.0, 6.0, 10, 0.8}, 42},
       }) {
    SCOPED_TRACE(g.name);
    const int64_t total = int64_t{g.seconds} * 16000;
    // Tokens that run across seams (where a window's emission ends and the next resumes), and a
    // first seam that none crosses, where the next window resumes with nothing carried over.
    const int64_t chunk = g.config.chunkSamples();
    auto crosses = [&](const testing::ScriptedToken& t, int64_t k) {
      const int64_t seam = k * chunk / 1280;
      return t.frame < seam && seam < t.frame + t.durationClass;
    };
    auto script = testing::makeScript(static_cast<int>(total / 1280), static_cast<uint32_t>(g.seconds));
    std::erase_if(script, [&](const testing::ScriptedToken& t) { return crosses(t, 1); });
    int across = 0;
    for (const auto& t : script)
      for (int64_t k = 2; k * chunk < total; ++k) across += crosses(t, k) ? 1 : 0;
    ASSERT_GE(across, 1);
    expectLiveEqualsBatch(batch, g.config, script, total);
  }
}

// Before: a window's decoding stopped at its 151st token and went on after it, so in dense
// speech the token at every break was lost.
TEST(SlidingWindowEndToEndTest, DenseSpeechPastTheTokenCapLosesNoToken) {
  AsrManager batch(ASRConfig::defaultConfig());
  batch.loadModels(asrtest::sharedV3Bundle());
  // A token on seven of every eight frames: over 150 in one window's 14 s chunk.
  const int64_t total = 60 * 16000;
  std::vector<testing::ScriptedToken> script;
  for (int frame = 0; frame < total / 1280 - 3; ++frame)
    if (frame % 8 != 7) script.push_back({1 + static_cast<int>(script.size()) % 1000, frame, 1});
  for (const auto& config :
       {SlidingWindowAsrConfig{14.0, 1, 0.5, 0.5, 10, 0.8}, SlidingWindowAsrConfig{14.5, 1, 0.0, 0.5, 10, 0.8}}) {
    SCOPED_TRACE("chunk " + std::to_string(config.chunkSeconds) + " s");
    expectLiveEqualsBatch(batch, config, script, total);
  }
}

// Before: every window decoded its left context again and only the short overlap
// de-duplication stood between it and the transcript, so live text repeated or lost tokens
// wherever windows overlap (113 tokens for 73 at 20 s with the default preset).
TEST(SlidingWindowEndToEndTest, LiveTextEqualsTheBatchTranscription) {
  AsrManager batch(ASRConfig::defaultConfig());
  batch.loadModels(asrtest::sharedV3Bundle());
  struct Preset {
    const char* name;
    SlidingWindowAsrConfig config;
  };
  for (const auto& preset : {Preset{"default", SlidingWindowAsrConfig::defaultConfig()},
                             Preset{"streaming", SlidingWindowAsrConfig::streaming()}}) {
    for (int seconds : {5, 13, 17, 20, 27, 40, 45, 60}) {
      SCOPED_TRACE(std::string(preset.name) + " " + std::to_string(seconds) + " s");
      const int64_t total = int64_t{seconds} * 16000;
      // Tokens everywhere: in every window's context, centre and right context.
      const auto script = testing::makeScript(static_cast<int>(total / 1280), static_cast<uint32_t>(seconds));
      expectLiveEqualsBatch(batch, preset.config, script, total);
    }
  }
}

// Before: the overlap de-duplication looked at every window's first tokens, so words said
// again a moment later across a window boundary ("of the ... of the") were dropped from live
// text although the windows no longer overlap.
TEST(SlidingWindowEndToEndTest, WordsRepeatedAcrossAWindowBoundaryAreKept) {
  AsrManager batch(ASRConfig::defaultConfig());
  batch.loadModels(asrtest::sharedV3Bundle());
  for (const auto& config : {SlidingWindowAsrConfig::defaultConfig(), SlidingWindowAsrConfig::streaming()}) {
    const int64_t total = 40 * 16000;
    std::vector<testing::ScriptedToken> script;
    for (int frame = 3, i = 0; frame < total / 1280 - 2; frame += 7, ++i) script.push_back({5 + i % 2, frame, 1});
    const auto audio = testing::scriptedAudio(script, total);
    const ASRResult expected = batch.transcribe(audio);
    ASSERT_EQ(expected.tokenTimings.value_or(std::vector<TokenTiming>{}).size(), script.size());
    SlidingWindowAsrManager manager(config);
    manager.start(asrtest::sharedV3Bundle());
    for (size_t i = 0; i < audio.size(); i += 1600) {
      const size_t n = std::min<size_t>(1600, audio.size() - i);
      manager.streamAudio(AudioPCMBuffer::fromMonoFloats(std::span(audio).subspan(i, n), 16000));
    }
    EXPECT_EQ(manager.finish(), expected.text);
  }
}

TEST(SlidingWindowEndToEndTest, WindowLongerThanOneModelInputDecodesItsChunkOnce) {
  // A 27 s window (the default preset's) spans two model inputs; its first 10 s are context.
  std::vector<testing::ScriptedToken> script;
  for (int frame = 5; frame < 335; frame += 11) script.push_back({3 + frame, frame, 1});
  const auto audio = testing::scriptedAudio(script, 432000);
  SlidingWindowBatchRecognizer recognizer(ASRConfig::defaultConfig());
  recognizer.loadModels(asrtest::sharedV3Bundle());
  recognizer.initializeDecoderState(AudioSource::system);
  auto result = recognizer.transcribeChunk(audio, AudioSource::system, {}, TdtStreamWindow{125, 312, false});
  std::vector<int> ids, frames;
  for (const auto& t : script) {
    if (t.frame < 125 || t.frame >= 312) continue;
    ids.push_back(t.tokenId);
    frames.push_back(t.frame);
  }
  EXPECT_EQ(result.tokens, ids);
  EXPECT_EQ(result.timestamps, frames);
  using Input = SlidingWindowBatchRecognizer::ModelInput;
  EXPECT_THAT(SlidingWindowBatchRecognizer::modelInputs(240000, 25, 162), ElementsAre(Input{0, 188, 25, 162, true}));
  EXPECT_THAT(SlidingWindowBatchRecognizer::modelInputs(432000, 125, 312),
              ElementsAre(Input{44, 187, 125, 206, false}, Input{151, 187, 206, 312, true}));
}

}  // namespace
}  // namespace vornic
