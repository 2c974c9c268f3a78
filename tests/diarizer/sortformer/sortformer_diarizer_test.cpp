#include "vornic/diarizer/sortformer/sortformer_diarizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <numbers>

#include "tests/support/fixture_sortformer.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/audio/audio_converter.h"

namespace vornic {
namespace {

// The fixture model makes the slot of a tone's mel-band quarter speak.
constexpr double kSlotTone[4] = {400.0, 1200.0, 2500.0, 5000.0};

void appendTone(std::vector<float>& audio, int slot, double seconds, double rate = 16000.0) {
  const size_t n = static_cast<size_t>(std::llround(seconds * rate));
  const double w = 2.0 * std::numbers::pi * kSlotTone[slot] / rate;
  for (size_t i = 0; i < n; ++i) audio.push_back(0.5f * static_cast<float>(std::sin(w * static_cast<double>(i))));
}
void appendSilence(std::vector<float>& audio, double seconds, double rate = 16000.0) {
  audio.insert(audio.end(), static_cast<size_t>(std::llround(seconds * rate)), 0.0f);
}

struct Seg {
  int slot, start, end;
  bool operator==(const Seg&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << "slot " << s.slot << " [" << s.start << ", " << s.end << ")";
}
std::vector<Seg> finalizedSegments(const DiarizerTimeline& timeline) {
  std::vector<Seg> out;
  for (const auto& [slot, speaker] : timeline.speakers())
    for (const auto& s : speaker->finalizedSegments()) out.push_back({slot, s.startFrame, s.endFrame});
  return out;
}

class SortformerDiarizerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;

  std::filesystem::path fixture(testing::SortformerFixtureSpec::Form form = testing::SortformerFixtureSpec::Form::suffixed) {
    testing::SortformerFixtureSpec spec;
    spec.form = form;
    return testing::writeSortformerFixture(dir.path() / ("Sortformer" + std::to_string(static_cast<int>(form)) + ".mlmodelc"), spec);
  }
  std::unique_ptr<SortformerDiarizer> loaded(const SortformerConfig& config = SortformerConfig::defaultConfig()) {
    auto d = std::make_unique<SortformerDiarizer>(config);
    d->initialize(fixture());
    return d;
  }
};

TEST_F(SortformerDiarizerTest, PropertiesAndTimelineSlots) {
  DiarizerTimelineConfig two(2, 0.08f, 0.5f, 0.5f, 2, 1);
  SortformerDiarizer diarizer(SortformerConfig::defaultConfig(), two);
  EXPECT_EQ(diarizer.targetSampleRate(), 16000);
  EXPECT_EQ(diarizer.numSpeakers(), 4);
  EXPECT_EQ(*diarizer.modelFrameHz(), 12.50000027939678);
  EXPECT_EQ(diarizer.timeline()->speakerCapacity(), 4);
  EXPECT_EQ(diarizer.timeline()->config().onsetPadFrames, 2);
  EXPECT_EQ(diarizer.timeline()->config().offsetPadFrames, 1);
  EXPECT_FALSE(diarizer.isAvailable());
}

TEST_F(SortformerDiarizerTest, WithoutModels) {
  SortformerDiarizer diarizer;
  testing::LogRecorder log;
  std::vector<float> audio;
  appendTone(audio, 0, 2.0);
  const auto notInitialized = [](auto&& call) {
    try {
      call();
      return std::string("no error");
    } catch (const SortformerError& e) {
      return std::string(e.what());
    }
  };
  const std::string text = "Sortformer diarizer not initialized. Call initialize() first.";
  diarizer.addAudio(audio, std::nullopt);
  EXPECT_EQ(notInitialized([&] { diarizer.process(); }), text);
  EXPECT_EQ(notInitialized([&] { diarizer.process(audio, 16000.0); }), text);
  EXPECT_EQ(notInitialized([&] { diarizer.finalizeSession(); }), text);
  EXPECT_EQ(notInitialized([&] { diarizer.processComplete(audio, std::nullopt, std::nullopt, true, nullptr); }), text);
  EXPECT_EQ(notInitialized([&] { diarizer.enrollSpeaker(audio, std::nullopt, "Ada", false); }), text);
  EXPECT_EQ(diarizer.enrollSpeaker({}, std::nullopt, "Ada", false), nullptr);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Failed to enroll speaker named 'Ada' because no speech detected"));
  EXPECT_THROW(diarizer.processComplete(dir.path() / "missing.wav", std::nullopt, true, nullptr), AudioConverterError);

  diarizer.initialize(SortformerModels::load(SortformerConfig::defaultConfig(), fixture()));
  EXPECT_TRUE(diarizer.isAvailable());
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_TRUE(diarizer.state().meanSilenceEmbedding.empty());
}

// Tone bursts at known times over ten minutes, streamed in uneven pieces, against the same
// recording diarized whole.
TEST_F(SortformerDiarizerTest, LongStreamMatchesTheWholeRecording) {
  std::vector<float> audio;
  struct Burst {
    int slot;
    double start, end;
  };
  std::vector<Burst> bursts;
  double t = 0;
  for (int i = 0; t < 595.0; ++i) {
    const double gap = 1.3 + 0.37 * (i % 5);
    const double length = 1.1 + 0.29 * (i % 7);
    appendSilence(audio, gap);
    t += gap;
    const int slot = i % 3 == 2 ? 1 : 0;
    appendTone(audio, slot, length);
    bursts.push_back({slot, t, t + length});
    t += length;
  }
  appendSilence(audio, 2.0);

  auto streamed = loaded();
  size_t at = 0;
  int expectedStart = 0;
  for (size_t piece = 0; at < audio.size(); ++piece) {
    const size_t take = std::min(audio.size() - at, static_cast<size_t>(1000 + (piece * 7919) % 23000));
    auto update = streamed->process(std::span<const float>(audio.data() + at, take), std::nullopt);
    at += take;
    if (update) {
      // Chunks follow one another without a gap.
      ASSERT_EQ(update->chunkResult.startFrame, expectedStart);
      expectedStart += update->chunkResult.finalizedFrameCount;
      ASSERT_EQ(streamed->numFramesProcessed(), expectedStart);
    }
  }
  streamed->finalizeSession();
  const auto streamedSegments = finalizedSegments(*streamed->timeline());

  auto whole = loaded();
  const auto wholeSegments = finalizedSegments(*whole->processComplete(audio, std::nullopt, std::nullopt, true, nullptr));
  EXPECT_EQ(streamedSegments, wholeSegments);

  // Edges within one frame of the truth, late in the stream as early on.
  std::vector<Seg> truth;
  for (const auto& b : bursts) truth.push_back({b.slot, static_cast<int>(std::lround(b.start / 0.08)), static_cast<int>(std::lround(b.end / 0.08))});
  std::sort(truth.begin(), truth.end(), [](const Seg& a, const Seg& b) { return std::tie(a.slot, a.start) < std::tie(b.slot, b.start); });
  ASSERT_EQ(streamedSegments.size(), truth.size());
  for (size_t i = 0; i < truth.size(); ++i) {
    EXPECT_EQ(streamedSegments[i].slot, truth[i].slot);
    EXPECT_NEAR(streamedSegments[i].start, truth[i].start, 1) << truth[i];
    EXPECT_NEAR(streamedSegments[i].end, truth[i].end, 1) << truth[i];
  }
  EXPECT_EQ(streamed->timeline()->numFrames(), whole->timeline()->numFrames());
}

// Before: the last partial chunk (up to half a second) and, in streaming, the frames after the
// last finalized chunk were never reported.
TEST_F(SortformerDiarizerTest, TheLastSecondReachesTheTimeline) {
  std::vector<float> audio;
  appendSilence(audio, 2.5);
  appendTone(audio, 0, 0.9);  // ends with the recording: 3.4 s, frame 42.5
  const int realFrames = static_cast<int>((audio.size() + 1279) / 1280);

  auto streamed = loaded();
  streamed->process(audio, std::nullopt);
  auto flushed = streamed->finalizeSession();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(streamed->numFramesProcessed(), realFrames);
  EXPECT_EQ(streamed->timeline()->numFrames(), realFrames);
  auto whole = loaded();
  whole->processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
  EXPECT_EQ(whole->numFramesProcessed(), realFrames);
  for (auto* d : {streamed.get(), whole.get()}) {
    const auto segments = finalizedSegments(*d->timeline());
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].slot, 0);
    EXPECT_NEAR(segments[0].start, 31, 1);
    EXPECT_EQ(segments[0].end, realFrames);
  }
  EXPECT_FALSE(streamed->finalizeSession());  // nothing left

  // A stream after a whole recording continues from its frames. Before: its first chunk was
  // declared with left context it did not have, and one frame went missing.
  whole->process(audio, std::nullopt);
  whole->finalizeSession();
  EXPECT_EQ(whole->numFramesProcessed(), 2 * realFrames);
}

TEST_F(SortformerDiarizerTest, OtherRatesAreConverted) {
  std::vector<float> at48;
  appendSilence(at48, 1.0, 48000.0);
  appendTone(at48, 1, 1.5, 48000.0);
  appendSilence(at48, 1.0, 48000.0);
  auto diarizer = loaded();
  diarizer->addAudio({}, 48000.0);
  diarizer->addAudio(at48, 48000.0);
  diarizer->finalizeSession();
  const auto segments = finalizedSegments(*diarizer->timeline());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].slot, 1);
  EXPECT_NEAR(segments[0].start, 12.5, 1);
  EXPECT_NEAR(segments[0].end, 31.25, 1);
  EXPECT_EQ(diarizer->numFramesProcessed(), 44);  // 3.5 s
}

TEST_F(SortformerDiarizerTest, EnrolmentNamesTheSlotOfTheVoice) {
  std::vector<float> ada, bob;
  appendSilence(ada, 0.3);
  appendTone(ada, 2, 2.0);
  appendSilence(bob, 0.3);
  appendTone(bob, 2, 2.0);  // the model hears the same voice
  struct Case {
    bool overwrite;
    const char* expectedName;
    bool enrolled;
  };
  for (const Case c : {Case{false, "Ada", false}, Case{true, "Bob", true}}) {
    SCOPED_TRACE(c.overwrite);
    auto diarizer = loaded();
    auto first = diarizer->enrollSpeaker(ada, std::nullopt, "Ada", false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index(), 2);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    testing::LogRecorder log;
    auto second = diarizer->enrollSpeaker(bob, std::nullopt, "Bob", c.overwrite);
    EXPECT_EQ(second != nullptr, c.enrolled);
    ASSERT_EQ(diarizer->timeline()->speakers().size(), 1u);
    EXPECT_EQ(diarizer->timeline()->speakers().at(2)->name(), c.expectedName);
    EXPECT_TRUE(log.contains(AppLogger::Level::warning, c.overwrite ? "will overwrite the old one named Ada at index 2"
                                                                      : "matched existing speaker 'Ada' at index 2"));
    // The named slot keeps its name when the voice comes back in the stream.
    std::vector<float> stream;
    appendSilence(stream, 1.0);
    appendTone(stream, 2, 1.5);
    diarizer->process(stream, std::nullopt);
    diarizer->finalizeSession();
    EXPECT_EQ(diarizer->timeline()->speakers().at(2)->name(), c.expectedName);
    EXPECT_EQ(diarizer->timeline()->speakers().at(2)->finalizedSegmentCount(), 1);
  }
}

// Before: audio too short to enrol stayed buffered and became the start of the live stream.
TEST_F(SortformerDiarizerTest, TooShortEnrolmentLeavesNothingBehind) {
  auto diarizer = loaded();
  std::vector<float> shortTone;
  appendTone(shortTone, 0, 1.0);
  testing::LogRecorder log;
  EXPECT_EQ(diarizer->enrollSpeaker(shortTone, std::nullopt, std::nullopt, false), nullptr);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning,
                           "Failed to enroll speaker (no name): not enough audio was provided. Please provide at least "
                           "1.04 seconds of speech."));
  std::vector<float> silence;
  appendSilence(silence, 2.0);
  diarizer->process(silence, std::nullopt);
  diarizer->finalizeSession();
  EXPECT_FALSE(diarizer->timeline()->hasSegments());
  EXPECT_EQ(diarizer->numFramesProcessed(), 25);
}

TEST_F(SortformerDiarizerTest, WholeRecordingsKeepEnrolledSpeakersWhenIdle) {
  std::vector<float> voice, recording;
  appendSilence(voice, 0.2);
  appendTone(voice, 1, 2.0);
  appendSilence(recording, 0.5);
  appendTone(recording, 0, 2.0);
  struct Case {
    const char* name;
    std::optional<bool> keep;
    bool streamFirst;
    bool kept;
  };
  const Case cases[] = {{"absent after enrolment", std::nullopt, false, true},
                        {"absent with streamed audio buffered", std::nullopt, true, false},
                        {"false", false, false, false},
                        {"true with streamed audio buffered", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto diarizer = loaded();
    ASSERT_TRUE(diarizer->enrollSpeaker(voice, std::nullopt, "Cy", false));
    if (c.streamFirst) diarizer->addAudio(std::vector<float>(4000, 0.0f), std::nullopt);
    auto timeline = diarizer->processComplete(recording, std::nullopt, c.keep, true, nullptr);
    const auto speakers = timeline->speakers();
    EXPECT_EQ(speakers.count(1) && speakers.at(1)->name() == std::optional<std::string>("Cy"), c.kept);
    EXPECT_EQ(diarizer->state().spkcacheLength + diarizer->state().fifoLength > 0, true);
  }
  // Two whole recordings in a row: the first leaves chunks counted, so the second forgets.
  auto diarizer = loaded();
  ASSERT_TRUE(diarizer->enrollSpeaker(voice, std::nullopt, "Cy", false));
  EXPECT_TRUE(diarizer->processComplete(recording, std::nullopt, std::nullopt, true, nullptr)->speakers().count(1));
  EXPECT_FALSE(diarizer->processComplete(recording, std::nullopt, std::nullopt, true, nullptr)->speakers().count(1));
}

TEST_F(SortformerDiarizerTest, ProgressAndDebugLine) {
  SortformerConfig config = SortformerConfig::defaultConfig();
  config.debugMode = true;
  auto diarizer = loaded(config);
  std::vector<float> audio;
  appendTone(audio, 0, 3.0);  // 48,000 samples, 301 mel frames: 5 complete chunks and the tail
  std::vector<std::array<int64_t, 3>> calls;
  ::testing::internal::CaptureStdout();
  diarizer->processComplete(audio, std::nullopt, std::nullopt, false,
                            [&](int64_t done, int64_t total, int64_t chunks) { calls.push_back({done, total, chunks}); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i][0], i == 5 ? 48000 : 7680 * static_cast<int64_t>(i + 1));
    EXPECT_EQ(calls[i][1], 48000);
    EXPECT_EQ(calls[i][2], static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(out.rfind("[DEBUG] Phase 2 complete: diarizerChunks=6, totalProbs=152, totalFrames=38", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(diarizer->numFramesProcessed(), 38);  // tentative frames included, none past the audio
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames() + diarizer->timeline()->numFinalizedFrames(), 38);
}

// Before: the progress callback ran with the diarizer's lock held; a call back into the
// diarizer from it waited for that lock for ever.
TEST_F(SortformerDiarizerTest, TheProgressCallbackMayCallTheDiarizer) {
  std::vector<float> audio;
  appendTone(audio, 0, 1.5);
  appendTone(audio, 2, 1.5);
  auto reference = loaded();
  const auto expected =
      reference->processComplete(audio, std::nullopt, std::nullopt, true, nullptr)->finalizedPredictions();

  // A reset or a live piece meanwhile gives way to the recording, which runs on a state of its own.
  auto diarizer = loaded();
  int calls = 0;
  const auto timeline =
      diarizer->processComplete(audio, std::nullopt, std::nullopt, true, [&](int64_t, int64_t, int64_t) {
        ++calls;
        EXPECT_EQ(diarizer->numFramesProcessed(), 0);
        diarizer->reset();
        diarizer->process(std::vector<float>(4000, 0.1f), std::nullopt);
      });
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(timeline->finalizedPredictions(), expected);
  EXPECT_EQ(diarizer->numFramesProcessed(), static_cast<int>(expected.size() / 4));
  EXPECT_EQ(diarizer->realSamplesReceived(), 0);

  // Released meanwhile: the recording fails as a call without a model does.
  try {
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true,
                              [&](int64_t, int64_t, int64_t) { diarizer->cleanup(); });
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& e) {
    EXPECT_EQ(std::string(e.what()), SortformerError::notInitialized().what());
  }
  EXPECT_FALSE(diarizer->isAvailable());
}

// Before: an enrolment from the progress callback returned a speaker and named its slot, and
// then the recording stored its own model state over the enrolment's: the speaker cache no
// longer held the enrolled voice. It is refused, and the recording goes on as without it.
TEST_F(SortformerDiarizerTest, EnrolmentDuringAWholeRecordingIsRefused) {
  std::vector<float> audio, voice;
  appendTone(audio, 0, 1.5);
  appendSilence(voice, 0.2);
  appendTone(voice, 1, 2.0);
  auto reference = loaded();
  const auto expected =
      reference->processComplete(audio, std::nullopt, std::nullopt, true, nullptr)->finalizedPredictions();
  auto diarizer = loaded();
  std::vector<std::string> errors;
  const auto timeline =
      diarizer->processComplete(audio, std::nullopt, std::nullopt, true, [&](int64_t, int64_t, int64_t) {
        try {
          diarizer->enrollSpeaker(voice, std::nullopt, "Cy", false);
          errors.push_back("no error");
        } catch (const SortformerError& e) {
          EXPECT_EQ(e.kind(), SortformerError::Kind::invalidState);
          errors.push_back(e.what());
        }
      });
  ASSERT_FALSE(errors.empty());
  for (const auto& e : errors) EXPECT_NE(e.find("while a whole recording is being diarized"), std::string::npos) << e;
  EXPECT_EQ(timeline->finalizedPredictions(), expected);
  EXPECT_FALSE(timeline->speakers().count(1) && timeline->speakers().at(1)->name());
  // Once it is done, enrolment works again.
  EXPECT_TRUE(diarizer->enrollSpeaker(voice, std::nullopt, "Cy", false));
}

// Before: frames of chunks run before a failing model call were lost though the speaker cache
// had taken them in; and the failing chunk was run again by every later call, so the stream
// never went on and its features piled up.
TEST_F(SortformerDiarizerTest, AFailingModelCallKeepsEarlierChunksAndTheStreamGoesOn) {
  SortformerDiarizer diarizer;
  diarizer.initialize(fixture(testing::SortformerFixtureSpec::Form::failsOnLoudChunk));
  std::vector<float> audio;
  appendTone(audio, 0, 2.0);
  audio.resize(audio.size() + 6000, 1e9f);  // makes the third to sixth chunks fail the model
  appendSilence(audio, 2.0);
  EXPECT_THROW(diarizer.process(audio, std::nullopt), std::exception);
  // The two chunks before, and the failed chunk's frames as silence so later times hold.
  EXPECT_EQ(diarizer.numFramesProcessed(), 18);
  EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 18);
  EXPECT_EQ(diarizer.timeline()->speakers().at(0)->segmentCount(), 1);

  int failures = 0;
  for (int i = 0; i < 10; ++i) {
    try {
      diarizer.process();
      break;
    } catch (const std::exception&) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 3);
  std::vector<float> more;
  appendTone(more, 1, 1.5);
  appendSilence(more, 1.0);
  diarizer.process(more, std::nullopt);
  diarizer.finalizeSession();
  const int total = static_cast<int>((audio.size() + more.size() + 1279) / 1280);
  EXPECT_EQ(diarizer.numFramesProcessed(), total);
  EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), total);
  const auto segments = diarizer.timeline()->speakers().at(1)->finalizedSegments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NEAR(segments[0].startFrame, static_cast<double>(audio.size()) / 1280, 1);
  EXPECT_NEAR(segments[0].endFrame, (audio.size() + 24000) / 1280.0, 1);

  // A failure in the end-of-stream flush: a second call finishes the stream.
  diarizer.reset();
  std::vector<float> tail;
  appendTone(tail, 0, 2.0);
  tail.resize(tail.size() + 3000, 1e9f);
  diarizer.process(std::span<const float>(tail).first(16000), std::nullopt);
  diarizer.addAudio(std::span<const float>(tail).subspan(16000));
  EXPECT_THROW(diarizer.finalizeSession(), std::exception);
  int calls = 1;
  for (; calls < 6; ++calls) {
    try {
      diarizer.finalizeSession();
      break;
    } catch (const std::exception&) {
    }
  }
  EXPECT_LT(calls, 6);
  EXPECT_EQ(diarizer.numFramesProcessed(), static_cast<int>((tail.size() + 1279) / 1280));
}

TEST_F(SortformerDiarizerTest, FinalizationPaddingOverflowsAreErrors) {
  auto diarizer = loaded();
  // Exactly the samples that let the first chunk (6 frames and its right context) run.
  const int64_t pad = diarizer->exactFinalizationPaddingSamples(6);
  EXPECT_EQ(pad, 16680);
  diarizer->addAudio(std::vector<float>(static_cast<size_t>(pad - 1), 0.0f));
  EXPECT_FALSE(diarizer->process());
  EXPECT_EQ(diarizer->exactFinalizationPaddingSamples(6), 1);
  diarizer->addAudio(std::vector<float>(1, 0.0f));
  EXPECT_EQ(diarizer->exactFinalizationPaddingSamples(6), 0);
  EXPECT_EQ(diarizer->process()->chunkResult.finalizedFrameCount, 6);
  try {
    diarizer->exactFinalizationPaddingSamples(std::numeric_limits<int64_t>::max());
    FAIL();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.kind(), SortformerError::Kind::invalidState);
    EXPECT_NE(std::string(e.what()).find("Finalization remaining-frame expansion overflowed for"), std::string::npos);
  }
}

// Before: every live buffer at another rate was converted on its own, so samples were lost or
// gained at every buffer boundary and the stream's times drifted from the recording's.
TEST_F(SortformerDiarizerTest, LiveAudioAtOtherRatesMatchesTheWholeRecording) {
  struct Case {
    double rate;
    size_t buffer;
  };
  for (const Case c : {Case{48000, 512}, Case{48000, 1024}, Case{44100, 512}, Case{44100, 1024}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz in " << c.buffer << "-sample buffers");
    std::vector<float> audio;
    appendSilence(audio, 1.0, c.rate);
    appendTone(audio, 1, 3.0, c.rate);
    appendSilence(audio, 26.3, c.rate);
    const auto whole = AudioConverter(16000.0).resample(audio, c.rate);
    auto diarizer = loaded();
    for (size_t at = 0; at < audio.size(); at += c.buffer)
      diarizer->process(std::span<const float>(audio).subspan(at, std::min(c.buffer, audio.size() - at)), c.rate);
    diarizer->finalizeSession();
    EXPECT_EQ(diarizer->realSamplesReceived(), static_cast<int64_t>(whole.size()));
  }

  // Ten minutes at 48 kHz in 512-sample pieces: the segments of the whole recording.
  std::vector<float> audio;
  for (int i = 0; i < 100; ++i) {
    appendSilence(audio, 2.5 + 0.1 * (i % 4), 48000.0);
    appendTone(audio, i % 3 == 2 ? 1 : 0, 1.5 + 0.2 * (i % 5), 48000.0);
  }
  appendSilence(audio, 600.0 - static_cast<double>(audio.size()) / 48000.0, 48000.0);
  auto streamed = loaded();
  for (size_t at = 0; at < audio.size(); at += 512)
    streamed->process(std::span<const float>(audio).subspan(at, std::min<size_t>(512, audio.size() - at)), 48000.0);
  streamed->finalizeSession();
  auto whole = loaded();
  whole->processComplete(audio, 48000.0, std::nullopt, true, nullptr);
  EXPECT_EQ(streamed->numFramesProcessed(), whole->numFramesProcessed());
  EXPECT_EQ(streamed->timeline()->numFrames(), whole->timeline()->numFrames());
  const auto segments = finalizedSegments(*streamed->timeline());
  EXPECT_EQ(segments.size(), 100u);
  EXPECT_EQ(segments, finalizedSegments(*whole->timeline()));
}

// Before: a NaN or infinite sample was taken into the stream and stopped it for good (the chunk
// that held it failed in every later call while features piled up).
TEST_F(SortformerDiarizerTest, NonFinitePiecesAreRefusedAndTheStreamGoesOn) {
  std::vector<float> audio;
  appendSilence(audio, 1.0, 48000.0);
  appendTone(audio, 0, 2.0, 48000.0);
  appendSilence(audio, 1.5, 48000.0);
  appendTone(audio, 1, 2.0, 48000.0);
  appendSilence(audio, 1.0, 48000.0);
  const size_t piece = 4800;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::optional<size_t> piece;
    float value;
    size_t at;
    double rate;
  };
  // The reference drops the same piece the refusal makes the caller drop.
  const auto run = [&](const Case& c, bool poison) {
    auto diarizer = loaded();
    for (size_t i = 0; i * piece < audio.size(); ++i) {
      std::vector<float> samples(audio.begin() + i * piece, audio.begin() + std::min(audio.size(), (i + 1) * piece));
      if (c.piece == i) {
        if (!poison) continue;
        samples[c.at] = c.value;
        try {
          diarizer->process(samples, c.rate);
          ADD_FAILURE() << "piece " << i << " was taken";
        } catch (const SortformerError& e) {
          EXPECT_EQ(e.kind(), SortformerError::Kind::invalidAudioData);
        }
        EXPECT_THROW(diarizer->addAudio(samples, c.rate), SortformerError);
        continue;
      }
      diarizer->process(samples, c.rate);
    }
    diarizer->finalizeSession();
    return std::make_pair(finalizedSegments(*diarizer->timeline()), diarizer->numFramesProcessed());
  };
  for (const Case c : {Case{0, std::nanf(""), 0, 48000}, Case{12, inf, 100, 48000}, Case{30, -inf, 4799, 48000},
                       Case{25, std::nanf(""), 2000, 16000}}) {
    SCOPED_TRACE(::testing::Message() << "piece " << *c.piece << " value " << c.value << " at " << c.rate);
    const auto expected = run(c, false);
    const auto got = run(c, true);
    EXPECT_EQ(got.first, expected.first);
    EXPECT_EQ(got.second, expected.second);
    EXPECT_FALSE(expected.first.empty());
  }

  auto diarizer = loaded();
  audio[300] = std::nanf("");
  EXPECT_THROW(diarizer->processComplete(audio, 48000.0, std::nullopt, true, nullptr), SortformerError);
  EXPECT_THROW(diarizer->enrollSpeaker(audio, 48000.0, "Ada", false), SortformerError);
}

// Before: audio after finalizeSession() was kept but never processed nor reported.
TEST_F(SortformerDiarizerTest, AudioAfterTheEndOfAStreamIsRefusedUntilReset) {
  auto diarizer = loaded();
  std::vector<float> audio;
  appendTone(audio, 0, 2.0);
  diarizer->process(audio, std::nullopt);
  diarizer->finalizeSession();
  const int frames = diarizer->numFramesProcessed();
  for (auto call : {+[](SortformerDiarizer& d, std::span<const float> a) { d.addAudio(a); },
                    +[](SortformerDiarizer& d, std::span<const float> a) { d.addAudio(a, 48000.0); },
                    +[](SortformerDiarizer& d, std::span<const float> a) { d.process(a, std::nullopt); }}) {
    try {
      call(*diarizer, audio);
      ADD_FAILURE() << "audio after the end of the stream was taken";
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.kind(), SortformerError::Kind::invalidState);
      EXPECT_NE(std::string(e.what()).find("reset()"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(diarizer->finalizeSession());
  EXPECT_EQ(diarizer->numFramesProcessed(), frames);
  diarizer->reset();
  diarizer->process(audio, std::nullopt);
  diarizer->finalizeSession();
  EXPECT_EQ(diarizer->numFramesProcessed(), frames);
}

}  // namespace
}  // namespace vornic
