// The LS-EEND diarizer with the counter fixture (8 kHz, 10 Hz frames; tracks [decode, sum,
// step, rest]: slot 0 speaks in every decoded frame, slot 3 never).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "tests/support/audio_fixtures.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_lseend.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/lseend/lseend_diarizer.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::LSEENDFixtureSpec;
using testing::TempDir;

std::vector<float> noise(size_t count, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  std::vector<float> v(count);
  for (auto& x : v) x = normal(rng);
  return v;
}

struct Fixture {
  explicit Fixture(LSEENDFixtureSpec spec = {}) {
    paths = testing::writeLSEENDFixture(dir.path(), spec);
    descriptor = {ModelNames::LSEEND::Variant::callhome, paths.model, paths.metadata};
  }
  std::shared_ptr<LSEENDInferenceHelper> engine() const { return LSEENDInferenceHelper::create(descriptor); }
  TempDir dir;
  testing::LSEENDFixturePaths paths;
  LSEENDModelDescriptor descriptor;
};

LSEENDFixtureSpec delay(int convDelay) {
  LSEENDFixtureSpec spec;
  spec.convDelay = convDelay;
  return spec;
}

void expectNotInitialized(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.kind(), LSEENDError::Kind::modelPredictionFailed);
    EXPECT_STREQ(e.what(), "LS-EEND CoreML prediction failed: LS-EEND processor not initialized. Call initialize() first.");
    EXPECT_EQ(dynamic_cast<const LSEENDNonFiniteOutput*>(&e), nullptr) << "only a non-finite output drops a frame";
  }
}

TEST(LSEENDDiarizerTest, WithoutAModelNothingRuns) {
  LSEENDDiarizer d(ComputeUnits::cpuOnly, 0.6f, 0.4f, 1, 2, 3, 4, 500);
  EXPECT_FALSE(d.isAvailable());
  EXPECT_FALSE(d.numSpeakers());
  EXPECT_FALSE(d.targetSampleRate());
  EXPECT_FALSE(d.modelFrameHz());
  EXPECT_FALSE(d.streamingLatencySeconds());
  EXPECT_FALSE(d.decodeMaxSpeakers());
  const auto config = d.timelineConfig();
  EXPECT_EQ(config.numSpeakers, 1);
  EXPECT_FLOAT_EQ(config.frameDurationSeconds, 0.1f);
  EXPECT_FLOAT_EQ(config.onsetThreshold, 0.6f);
  EXPECT_EQ(config.minFramesOff, 4);
  EXPECT_EQ(config.maxStoredFrames, 500);

  const auto audio = noise(1600);
  d.addAudio(audio, 16000.0);
  expectNotInitialized([&] { d.process(); });
  expectNotInitialized([&] { d.process(audio, 44100.0); });
  EXPECT_FALSE(d.finalizeSession());
  expectNotInitialized([&] { d.processComplete(audio, std::nullopt, std::nullopt, false, nullptr); });
  expectNotInitialized([&] { d.processComplete(fs::path("/nonexistent/audio.wav"), std::nullopt, false, nullptr); });
  expectNotInitialized([&] { d.enrollSpeaker({}, std::nullopt, "Ann", false); });
  EXPECT_EQ(d.numFramesProcessed(), 0);
  d.reset();
  d.cleanup();
  EXPECT_FALSE(d.isAvailable());
}

TEST(LSEENDDiarizerTest, InstallingAModelReplacesTheTimeline) {
  Fixture f;
  LSEENDDiarizer d;
  const auto before = d.timeline();
  testing::LogRecorder log;
  d.initialize(f.descriptor);
  EXPECT_TRUE(log.contains(AppLogger::Level::info, "Initialized LS-EEND CALLHOME: 4 speakers, 10.0 Hz, 0.39s latency"));
  EXPECT_NE(d.timeline(), before);
  EXPECT_EQ(d.numSpeakers(), 4);
  EXPECT_EQ(d.targetSampleRate(), 8000);
  EXPECT_EQ(d.decodeMaxSpeakers(), 6);
  EXPECT_EQ(d.timelineConfig().numSpeakers, 4);
  EXPECT_FLOAT_EQ(d.timelineConfig().frameDurationSeconds, 0.1f);
  EXPECT_FALSE(d.process());  // nothing pending

  d.process(noise(8000), std::nullopt);
  EXPECT_EQ(before->numFrames(), 0);
  const auto first = d.timeline();
  EXPECT_GT(first->numFrames(), 0);
  d.initialize(f.engine());
  EXPECT_TRUE(log.contains("Initialized LS-EEND with pre-loaded engine"));
  EXPECT_NE(d.timeline(), first);
  EXPECT_EQ(d.numFramesProcessed(), 0);
  EXPECT_EQ(d.timeline()->numFrames(), 0);

  d.cleanup();
  EXPECT_FALSE(d.isAvailable());
  EXPECT_EQ(d.timelineConfig().numSpeakers, 4);
}

TEST(LSEENDDiarizerTest, InstallsAVariantFromTheHub) {
  testing::FakeHub hub;
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  TempDir data;
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  TempDir source;
  testing::writeLSEENDFixture(source / "AMI", {}, "ls_eend_ami_step");
  hub.addRepository(Repo(Repo::lseend).remotePath(), source.path());
  LSEENDDiarizer d;
  testing::LogRecorder log;
  d.initialize(ModelNames::LSEEND::Variant::ami);
  EXPECT_TRUE(log.contains("Initialized LS-EEND AMI: 4 speakers, 10.0 Hz, 0.39s latency"));
  EXPECT_TRUE(fs::exists(data / "Vornic" / "Models" / "ls-eend" / "AMI" / "ls_eend_ami_step.json"));
  EXPECT_EQ(d.numSpeakers(), 4);

  // A variant the hub does not have leaves the diarizer as it was.
  EXPECT_ANY_THROW(d.initialize(ModelNames::LSEEND::Variant::dihard3));
  EXPECT_EQ(d.numSpeakers(), 4);
}

TEST(LSEENDDiarizerTest, RefusesAModelWhoseSlotsDoNotMatchItsTracks) {
  // A real_output_dim other than max_nspks - 2 gave the timeline chunks of the wrong width.
  Fixture good;
  LSEENDFixtureSpec spec;
  spec.realOutputDim = 3;
  Fixture bad(spec);
  LSEENDDiarizer d;
  d.initialize(good.descriptor);
  const auto timeline = d.timeline();
  for (const auto& install : std::vector<std::function<void()>>{[&] { d.initialize(bad.descriptor); },
                                                                [&] { d.initialize(bad.engine()); }}) {
    try {
      install();
      ADD_FAILURE() << "accepted";
    } catch (const LSEENDError& e) {
      EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidMetadata);
    }
    EXPECT_EQ(d.timeline(), timeline);
    EXPECT_EQ(d.numSpeakers(), 4);
  }
}

TEST(LSEENDDiarizerTest, StreamingCommitsAfterTheDelayAndConvertsRates) {
  Fixture f;  // conv_delay 3
  LSEENDDiarizer d;
  d.initialize(f.descriptor);
  // Two feature frames: nothing committed, both previewed.
  const auto update = d.process(noise(1600), 8000.0);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 0);
  EXPECT_EQ(update->chunkResult.tentativeFrameCount, 2);
  EXPECT_EQ(d.numFramesProcessed(), 0);
  // 16 kHz audio is converted: 0.4 s more is four more frames, but the converter holds back
  // its newest samples until more audio comes or the stream ends.
  const auto next = d.process(noise(6400, 8), 16000.0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->chunkResult.startFrame, 0);
  const int committed = d.numFramesProcessed();
  EXPECT_LT(committed, 3);
  // An empty list at another rate adds nothing.
  d.addAudio(std::vector<float>{}, 16000.0);
  EXPECT_FALSE(d.process());

  const auto last = d.finalizeSession();
  ASSERT_TRUE(last);
  // The held-back samples went in first; the last chunk is the session's delayed frames.
  EXPECT_EQ(last->startFrame, 3);
  EXPECT_EQ(last->finalizedFrameCount, 3);
  EXPECT_EQ(last->tentativeFrameCount, 0);
  EXPECT_EQ(d.numFramesProcessed(), 6);
  EXPECT_EQ(d.timeline()->numFinalizedFrames(), 6);
  EXPECT_EQ(d.timeline()->numTentativeFrames(), 0);
  EXPECT_FALSE(d.finalizeSession());
}

// Finalized predictions and each slot's finalized segments.
struct Outcome {
  std::vector<float> predictions;
  std::vector<std::pair<int, int>> segments;
};

Outcome outcomeOf(const DiarizerTimeline& timeline) {
  Outcome o;
  o.predictions = timeline.finalizedPredictions();
  for (const auto& [slot, speaker] : timeline.speakers())
    for (const auto& s : speaker->finalizedSegments()) o.segments.emplace_back(s.startFrame, s.endFrame);
  return o;
}

TEST(LSEENDDiarizerTest, StreamingAndWholeRecordingsAgree) {
  Fixture f;
  const auto audio = noise(8000 * 4 + 517, 21);
  LSEENDDiarizer streaming;
  streaming.initialize(f.descriptor);
  for (size_t at = 0; at < audio.size(); at += 1234) {
    streaming.addAudio(std::span(audio).subspan(at, std::min<size_t>(1234, audio.size() - at)));
    streaming.process();
  }
  streaming.finalizeSession();

  LSEENDDiarizer whole;
  whole.initialize(f.descriptor);
  std::vector<std::array<int64_t, 3>> calls;
  const auto timeline = whole.processComplete(audio, std::nullopt, std::nullopt, true,
                                              [&](int64_t a, int64_t b, int64_t c) { calls.push_back({a, b, c}); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::array<int64_t, 3>{static_cast<int64_t>(audio.size()), static_cast<int64_t>(audio.size()), 1}));
  // 4.06 s at 10 Hz: the last frames of the recording are there.
  EXPECT_EQ(whole.numFramesProcessed(), 41);
  EXPECT_EQ(streaming.numFramesProcessed(), 41);
  const auto a = outcomeOf(*streaming.timeline());
  const auto b = outcomeOf(*timeline);
  EXPECT_EQ(a.predictions, b.predictions);
  EXPECT_EQ(a.segments, b.segments);
  EXPECT_FALSE(a.segments.empty());
}

// Before: the progress callback ran with the diarizer's lock held; a call back into the
// diarizer from it waited for that lock for ever.
TEST(LSEENDDiarizerTest, TheProgressCallbackMayCallTheDiarizer) {
  Fixture f;
  LSEENDDiarizer d;
  d.initialize(f.descriptor);
  const auto audio = noise(8000 * 4 + 517, 21);
  std::vector<int> seen;
  const auto timeline = d.processComplete(audio, std::nullopt, std::nullopt, true, [&](int64_t, int64_t, int64_t) {
    // Reported once the recording is in the timeline.
    seen.push_back(d.numFramesProcessed());
    d.cleanup();
  });
  EXPECT_EQ(seen, (std::vector<int>{41}));
  EXPECT_FALSE(d.isAvailable());
}

void expectSameOutcome(const DiarizerTimeline& streamed, const DiarizerTimeline& whole) {
  const auto a = outcomeOf(streamed);
  const auto b = outcomeOf(whole);
  ASSERT_EQ(a.predictions.size(), b.predictions.size());
  for (size_t i = 0; i < a.predictions.size(); ++i) ASSERT_NEAR(a.predictions[i], b.predictions[i], 1e-4f) << i;
  EXPECT_EQ(a.segments, b.segments);
  EXPECT_FALSE(a.segments.empty());
}

// Live audio in pieces of any size at 16 kHz reaches the 8 kHz model as the whole recording's
// conversion would: piece edges leave no trace and the samples the converter holds back at
// the end are not lost.
TEST(LSEENDDiarizerTest, LiveAudioAtAnotherRateMatchesTheWholeRecording) {
  Fixture f;
  const auto audio = noise(16000 * 4 + 1034, 23);  // 4.06 s: 41 frames
  LSEENDDiarizer whole;
  whole.initialize(f.descriptor);
  whole.processComplete(audio, 16000.0, std::nullopt, true, nullptr);
  ASSERT_EQ(whole.numFramesProcessed(), 41);

  const std::vector<std::vector<size_t>> pieceSizes = {{1600}, {1, 333, 2469, 17, 5000}, {70000}};
  for (const auto& sizes : pieceSizes) {
    SCOPED_TRACE(sizes[0]);
    LSEENDDiarizer streaming;
    streaming.initialize(f.descriptor);
    size_t at = 0;
    for (size_t i = 0; at < audio.size(); ++i) {
      const size_t n = std::min(sizes[i % sizes.size()], audio.size() - at);
      if (i % 2)
        streaming.addAudio(std::span(audio).subspan(at, n), 16000.0);
      else
        streaming.process(std::span(audio).subspan(at, n), 16000.0);
      at += n;
    }
    streaming.process();
    streaming.finalizeSession();
    EXPECT_EQ(streaming.numFramesProcessed(), 41);
    expectSameOutcome(*streaming.timeline(), *whole.timeline());
  }
}

// What the converter held back before a reset or a new model is not audio of the next stream.
TEST(LSEENDDiarizerTest, ANewStreamCarriesNoConvertedTail) {
  Fixture f;
  const auto audio = noise(16000 * 3 + 300, 29);
  LSEENDDiarizer whole;
  whole.initialize(f.descriptor);
  whole.processComplete(audio, 16000.0, std::nullopt, true, nullptr);

  for (const bool reinstall : {false, true}) {
    LSEENDDiarizer d;
    d.initialize(f.descriptor);
    d.process(noise(16000 * 2 + 100, 3), 16000.0);
    if (reinstall)
      d.initialize(f.descriptor);
    else
      d.reset();
    for (size_t at = 0; at < audio.size(); at += 3000)
      d.process(std::span(audio).subspan(at, std::min<size_t>(3000, audio.size() - at)), 16000.0);
    d.finalizeSession();
    EXPECT_EQ(d.numFramesProcessed(), whole.numFramesProcessed()) << reinstall;
    expectSameOutcome(*d.timeline(), *whole.timeline());
  }
}

TEST(LSEENDDiarizerTest, WholeRecordingFromAFile) {
  Fixture f;
  TempDir dir;
  testing::SineSpec tone;
  tone.sampleRate = 16000;
  tone.frames = 16000;
  ASSERT_TRUE(testing::writeSineFile(dir / "tone.wav", tone));
  LSEENDDiarizer d;
  d.initialize(f.descriptor);
  d.processComplete(dir / "tone.wav", false, false, nullptr);
  EXPECT_EQ(d.numFramesProcessed(), 10);
  EXPECT_THROW(d.processComplete(dir / "missing.wav", false, false, nullptr), std::exception);
}

TEST(LSEENDDiarizerTest, EnrolmentHidesItsFramesFromTheTimeline) {
  Fixture f(delay(2));
  LSEENDDiarizer d;
  d.initialize(f.descriptor);
  testing::LogRecorder log;
  // 3 s: 30 feature frames, 28 committed and 2 previewed.
  const auto speaker = d.enrollSpeaker(noise(24000), std::nullopt, "Ann", false);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->name(), "Ann");
  EXPECT_EQ(speaker->index(), 0);
  EXPECT_TRUE(log.contains(AppLogger::Level::info, "Enrolled speaker named 'Ann' with 24000 samples (3.0s), visible offset=28"));
  EXPECT_EQ(d.numFramesProcessed(), 0);
  EXPECT_FALSE(d.timeline()->hasSegments());

  // One more second: the 2 held-back frames and 8 new ones, starting the timeline at 0.
  const auto update = d.process(noise(8000, 6), std::nullopt);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.startFrame, 0);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 10);
  EXPECT_EQ(update->chunkResult.tentativeFrameCount, 2);
  EXPECT_EQ(d.numFramesProcessed(), 10);
  EXPECT_EQ(d.timeline()->speakers().at(0)->name(), "Ann");

  // reset forgets the session and the names: a new stream at frame 0.
  d.reset();
  EXPECT_TRUE(d.timeline()->speakers().empty());
  const auto fresh = d.process(noise(24000), std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->chunkResult.startFrame, 0);
  EXPECT_EQ(fresh->chunkResult.finalizedFrameCount, 28);
}

TEST(LSEENDDiarizerTest, EnrolmentsContinueOneSession) {
  Fixture f(delay(2));
  LSEENDDiarizer d;
  d.initialize(f.descriptor);
  testing::LogRecorder log;
  ASSERT_TRUE(d.enrollSpeaker(noise(24000), std::nullopt, "Ann", false));
  // The same voice lands in the named slot: refused, the old name kept, the offset still set.
  // A second session would have committed 28 frames, this one has 58.
  EXPECT_FALSE(d.enrollSpeaker(noise(24000, 2), std::nullopt, "Bob", false));
  EXPECT_TRUE(log.contains(AppLogger::Level::warning,
                           "Failed to enroll speaker named 'Bob': diarizer matched existing speaker 'Ann' at index 0 "
                           "and overwritingAssignedSpeakerName=false"));
  EXPECT_EQ(d.timeline()->speakers().at(0)->name(), "Ann");
  const auto over = d.enrollSpeaker(noise(24000, 3), std::nullopt, "Cy", true);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->name(), "Cy");
  EXPECT_TRUE(log.contains("Newly-enrolled speaker named 'Cy' will overwrite the old one named Ann at index 0"));
  EXPECT_TRUE(log.contains("visible offset=88"));
  const auto update = d.process(noise(8000, 4), std::nullopt);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.startFrame, 0);

  // Empty enrolment audio finds nobody and changes nothing.
  EXPECT_FALSE(d.enrollSpeaker({}, std::nullopt, "Dee", false));
  EXPECT_EQ(d.numFramesProcessed(), 10);
}

TEST(LSEENDDiarizerTest, TooShortEnrolmentStillHidesTheSessionsFrames) {
  // A too-short enrolment left the offset at 0, so the earlier enrolment's frames became the
  // start of the live timeline. Without a delay nothing is held back, so the short push has
  // neither committed nor preview frames.
  Fixture f(delay(0));
  LSEENDDiarizer d;
  d.initialize(f.descriptor);
  testing::LogRecorder log;
  ASSERT_TRUE(d.enrollSpeaker(noise(24000), std::nullopt, "Ann", false));
  EXPECT_FALSE(d.enrollSpeaker(noise(600, 9), std::nullopt, std::nullopt, false));
  EXPECT_TRUE(log.contains(AppLogger::Level::warning,
                           "Failed to enroll speaker (no name): not enough audio was provided. Please provide at least "
                           "0.09 seconds of speech."));
  const auto update = d.process(noise(8000, 6), std::nullopt);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.startFrame, 0);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 10);
  EXPECT_EQ(d.numFramesProcessed(), 10);
  ASSERT_EQ(d.timeline()->speakers().count(0), 1u);
  EXPECT_EQ(d.timeline()->speakers().at(0)->name(), "Ann");
}

TEST(LSEENDDiarizerTest, WholeRecordingKeepsEnrolledSpeakersOnlyRightAfterEnrolment) {
  Fixture f(delay(2));
  LSEENDDiarizer d;
  d.initialize(f.descriptor);
  ASSERT_TRUE(d.enrollSpeaker(noise(24000), std::nullopt, "Ann", false));
  // Right after the enrolment the stored session continues: its two held-back frames come first.
  d.processComplete(noise(8000, 4), std::nullopt, std::nullopt, false, nullptr);
  EXPECT_EQ(d.timeline()->speakers().at(0)->name(), "Ann");
  EXPECT_EQ(d.numFramesProcessed(), 12);
  // Now frames are counted: the next recording forgets the names and starts a new session.
  d.processComplete(noise(8000, 4), std::nullopt, std::nullopt, false, nullptr);
  EXPECT_EQ(d.numFramesProcessed(), 10);
  for (const auto& [slot, speaker] : d.timeline()->speakers()) EXPECT_FALSE(speaker->name()) << slot;
}

TEST(LSEENDDiarizerTest, AFailedStepLosesNothingAndFeedsNothingTwice) {
  // A failing push emptied the pending audio: the samples and the frames already committed in
  // that call were lost.
  const auto audio = noise(8000 * 3, 13);
  LSEENDFixtureSpec spec;
  spec.failStep = 12;
  Fixture clean(spec);
  spec.form = LSEENDFixtureSpec::Form::failsOnce;
  Fixture failing(spec);

  LSEENDDiarizer reference;
  reference.initialize(clean.descriptor);
  LSEENDDiarizer d;
  d.initialize(failing.descriptor);
  int failures = 0;
  for (size_t at = 0; at < audio.size(); at += 4000) {
    const auto piece = std::span(audio).subspan(at, 4000);
    reference.process(piece, std::nullopt);
    try {
      d.process(piece, std::nullopt);
    } catch (const std::exception&) {
      ++failures;
      d.process();  // the retry feeds what the failed call could not
    }
  }
  EXPECT_EQ(failures, 1);
  reference.finalizeSession();
  d.finalizeSession();
  EXPECT_EQ(d.numFramesProcessed(), reference.numFramesProcessed());
  EXPECT_EQ(d.timeline()->finalizedPredictions(), reference.timeline()->finalizedPredictions());
}

// Before: a frame whose step output held NaN went back into the unfed features and was fed
// again, with the same state, on every later call: every call and finalizeSession() failed.
TEST(LSEENDDiarizerTest, AFrameWithANonFiniteOutputIsSilentAndTheStreamGoesOn) {
  const auto audio = noise(8000 * 5, 17);  // 50 frames
  LSEENDFixtureSpec spec;                  // delay 3
  spec.failStep = 30;
  Fixture clean(spec);
  spec.form = LSEENDFixtureSpec::Form::nonFiniteAtStep;
  Fixture failing(spec);
  testing::LogRecorder log;

  LSEENDDiarizer reference;
  reference.initialize(clean.descriptor);
  LSEENDDiarizer d;
  d.initialize(failing.descriptor);
  int failures = 0;
  for (size_t at = 0; at < audio.size(); at += 2000) {
    const auto piece = std::span(audio).subspan(at, 2000);
    reference.process(piece, std::nullopt);
    try {
      d.process(piece, std::nullopt);
    } catch (const LSEENDError& e) {
      ++failures;
      EXPECT_EQ(e.kind(), LSEENDError::Kind::modelPredictionFailed);
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "frame 30"));
  reference.finalizeSession();
  EXPECT_NO_THROW(d.finalizeSession());
  ASSERT_EQ(d.numFramesProcessed(), reference.numFramesProcessed());

  // Slots [decode, frame sum, step count, rest]. Frame 30 is silent; 27 to 29, held back by the
  // delay, are flushed as at the end of a stream (zero frames); every other frame keeps its own
  // features at its own time, and the step count starts over after the failure.
  const auto got = d.timeline()->finalizedPredictions();
  const auto expected = reference.timeline()->finalizedPredictions();
  const auto at = [](const std::vector<float>& p, int frame, int slot) { return p[static_cast<size_t>(frame * 4 + slot)]; };
  for (int frame = 0; frame < d.numFramesProcessed(); ++frame) {
    SCOPED_TRACE(frame);
    if (frame == 30) {
      for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(at(got, frame, slot), 0.0f);
    } else if (frame >= 27 && frame < 30) {
      EXPECT_EQ(at(got, frame, 1), 0.5f) << "a zero frame's sum";
    } else {
      EXPECT_EQ(at(got, frame, 1), at(expected, frame, 1));
    }
  }
  EXPECT_FLOAT_EQ(at(got, 31, 2), 1.0f / (1.0f + std::exp(-3.0f))) << "the state started afresh";
}

// Before: one NaN or infinite sample entered the running-mean normaliser and blanked the rest of
// the stream (every later frame NaN, nobody speaking, no error).
TEST(LSEENDDiarizerTest, NonFinitePiecesAreRefusedAndTheStreamGoesOn) {
  Fixture f;
  const auto audio = noise(16000 * 4 + 1034, 31);
  const size_t piece = 1600;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    size_t piece;
    float value;
    size_t at;
    std::optional<double> rate;  // absent: addAudio without a rate, at the model's 8 kHz
  };
  // The reference drops the piece that the refusal makes the caller drop.
  const auto run = [&](const Case& c, bool poison) {
    auto d = std::make_unique<LSEENDDiarizer>();
    d->initialize(f.descriptor);
    for (size_t i = 0; i * piece < audio.size(); ++i) {
      std::vector<float> samples(audio.begin() + i * piece, audio.begin() + std::min(audio.size(), (i + 1) * piece));
      if (i == c.piece) {
        if (!poison) continue;
        samples[c.at] = c.value;
        try {
          if (c.rate) d->process(samples, c.rate); else d->addAudio(samples);
          ADD_FAILURE() << "piece " << i << " was taken";
        } catch (const LSEENDError& e) {
          EXPECT_EQ(e.kind(), LSEENDError::Kind::unsupportedAudio);
        }
        continue;
      }
      if (c.rate) d->process(samples, c.rate); else { d->addAudio(samples); d->process(); }
    }
    d->finalizeSession();
    return d;
  };
  for (const Case c : {Case{0, std::nanf(""), 0, 16000.0}, Case{9, inf, 800, 16000.0}, Case{20, -inf, 1599, std::nullopt},
                       Case{30, std::nanf(""), 3, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << "piece " << c.piece << " value " << c.value);
    const auto expected = run(c, false);
    const auto got = run(c, true);
    EXPECT_EQ(got->numFramesProcessed(), expected->numFramesProcessed());
    expectSameOutcome(*got->timeline(), *expected->timeline());
  }

  LSEENDDiarizer d;
  d.initialize(f.descriptor);
  auto poisoned = audio;
  poisoned[5000] = std::nanf("");
  for (auto call : {+[](LSEENDDiarizer& x, std::span<const float> a) { x.processComplete(a, 16000.0, std::nullopt, true, nullptr); },
                    +[](LSEENDDiarizer& x, std::span<const float> a) { x.enrollSpeaker(a, std::nullopt, "Ada", false); },
                    +[](LSEENDDiarizer& x, std::span<const float> a) { x.addAudio(a, 16000.0); }}) {
    EXPECT_THROW(call(d, poisoned), LSEENDError);
  }
  EXPECT_EQ(d.numFramesProcessed(), 0);
  EXPECT_FALSE(d.process());

  // A non-finite step output is an error, never a NaN probability.
  const auto engine = f.engine();
  std::vector<float> frame(static_cast<size_t>(engine->metadata().inputDim), 0.5f);
  frame[7] = inf;
  try {
    engine->predictStep(frame, engine->initialState(), 1.0f, 1.0f);
    ADD_FAILURE() << "an infinite logit was handed out";
  } catch (const LSEENDNonFiniteOutput& e) {
    EXPECT_EQ(e.kind(), LSEENDError::Kind::modelPredictionFailed);
    EXPECT_EQ(std::string(e.what()).rfind("LS-EEND CoreML prediction failed: ", 0), 0u);
  }
}

}  // namespace
}  // namespace vornic
