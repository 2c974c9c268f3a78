/*
 * Feeds pieces of audio to a streaming wrapper around a speech recogniser and checks when it
 * transcribes, which samples it hands over and what remains after an error. The fixture tests use
 * a scripted recogniser that records each buffer it receives, so cadence and trimming can be read
 * off as a list of sample counts at 16 kHz. Audio enters through addAudio, which gives a result
 * only once enough new audio has gathered, and finish closes the stream and empties it. Two tests
 * bring their own recogniser: one blocks in mid-transcription to test locking, the other runs the
 * real manager on fixture models.
 */
#include "vornic/asr/additional/qwen3_streaming_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "tests/support/fixture_qwen3.h"
#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

// Gives an empty string when nothing was thrown, so comparing with "" asserts success.
std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Records the buffer length and language of every transcription; can fail on request.
class RecordingTranscriber : public Qwen3Transcriber {
 public:
  std::string transcribe(std::span<const float> audio, const std::optional<std::string>& language,
                         int64_t maxNewTokens) override {
    // Recorded before the scripted failure below, so failed attempts count too, both in lengths
    // and in the number that ends the next text.
    lengths.push_back(static_cast<int64_t>(audio.size()));
    // A missing language gets a marker of its own, which keeps it apart from one that was passed.
    languages.push_back(language.value_or("<auto>"));
    EXPECT_EQ(maxNewTokens, 512);
    if (failNext) {
      // Cleared before the throw so that only one call fails and a retry goes through.
      failNext = false;
      throw Qwen3AsrError::generationFailed("scripted failure");
    }
    return "text " + std::to_string(lengths.size());
  }
  std::vector<int64_t> lengths;
  std::vector<std::string> languages;
  bool failNext = false;
};

// Silence of the given length. Rounding instead of truncating keeps a product that lands just
// under a whole number from losing a sample.
std::vector<float> seconds(double s) { return std::vector<float>(static_cast<size_t>(std::llround(s * 16000)), 0.0f); }

class Qwen3StreamingTest : public ::testing::Test {
 protected:
  // Must stay declared before stream_, which is initialised from it. Each test gets a new fixture,
  // so the text numbers start again at 1.
  std::shared_ptr<RecordingTranscriber> asr_ = std::make_shared<RecordingTranscriber>();
  Qwen3StreamingManager stream_{asr_};
};

TEST_F(Qwen3StreamingTest, DefaultCadenceInHalfSecondPieces) {
  for (int call = 1; call <= 12; ++call) {
    const auto result = stream_.addAudio(seconds(0.5));
    // Four pieces of 0.5 s make the default 2 s between updates, so calls 4, 8 and 12 answer.
    if (call % 4 != 0) {
      EXPECT_FALSE(result.has_value()) << call;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << call;
    EXPECT_EQ(result->audioDuration, 0.5 * call);
    EXPECT_FALSE(result->isFinal);
    EXPECT_EQ(result->transcript, "text " + std::to_string(call / 4));
  }
  // Every update hands over the whole buffer from its start, not just the 2 s that are new.
  EXPECT_EQ(asr_->lengths, (std::vector<int64_t>{32000, 64000, 96000}));
  EXPECT_EQ(asr_->languages.front(), "<auto>");

  Qwen3StreamingManager uneven(asr_);
  // 1.5 s is short of an update. The second piece overshoots to 3 s, and the one result covers all
  // of it instead of stopping at 2 s.
  EXPECT_FALSE(uneven.addAudio(seconds(1.5)).has_value());
  const auto result = uneven.addAudio(seconds(1.5));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->audioDuration, 3.0);
}

// Before: a NaN joined the buffer, which every later transcription reads again.
// Before: the recogniser ran with the wrapper's lock held, so a getter asked on another thread
// while a recogniser of the caller's waited for that thread waited for ever.
TEST(Qwen3StreamingCallerTest, GettersAnswerWhileTheCallersRecogniserRuns) {
  // Runs a hook in the middle of transcribe, while addAudio is still waiting for the text.
  struct WaitingTranscriber : Qwen3Transcriber {
    std::string transcribe(std::span<const float>, const std::optional<std::string>&, int64_t) override {
      whileTranscribing();
      return "done";
    }
    std::function<void()> whileTranscribing;
  };
  auto asr = std::make_shared<WaitingTranscriber>();
  Qwen3StreamingManager stream(asr);
  std::promise<double> answer;
  auto answered = answer.get_future();
  std::thread getter;
  bool inTime = false;
  asr->whileTranscribing = [&] {
    getter = std::thread([&] { answer.set_value(stream.currentAudioDuration()); });
    // The time limit turns a deadlock into a failed check: after it, transcribe returns, any lock
    // held around it is released and the getter thread can still be joined.
    inTime = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  const auto result = stream.addAudio(seconds(2.0));
  getter.join();
  EXPECT_TRUE(inTime);
  // The new piece is already in the buffer while the recogniser runs.
  EXPECT_EQ(answered.get(), 2.0);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->transcript, "done");
  EXPECT_EQ(stream.currentTranscript(), "done");
}

TEST_F(Qwen3StreamingTest, NonFinitePiecesAreRefusedAndTheStreamGoesOn) {
  auto spoilt = seconds(0.5);
  spoilt[100] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(errorOf([&] { stream_.addAudio(spoilt); }), "Generation failed: Audio holds NaN or infinite samples");
  // Had the refused 0.5 s been kept, the third of these pieces would have reached 2 s and given a
  // result.
  for (int call = 1; call < 4; ++call) EXPECT_FALSE(stream_.addAudio(seconds(0.5)).has_value());
  ASSERT_TRUE(stream_.addAudio(seconds(0.5)).has_value());
  EXPECT_EQ(asr_->lengths, (std::vector<int64_t>{32000})) << "the refused piece is not in the buffer";
}

TEST_F(Qwen3StreamingTest, BufferKeepsTheLastThirtySeconds) {
  const auto first = stream_.addAudio(seconds(31));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->audioDuration, 30.0);
  // The buffer stays at 480000 samples, yet each 2 s piece still triggers an update, so the
  // cadence has to follow the audio added and not the buffer's length.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream_.addAudio(seconds(2)).has_value());
  EXPECT_EQ(asr_->lengths, (std::vector<int64_t>{480000, 480000, 480000, 480000}));
  EXPECT_EQ(stream_.currentAudioDuration(), 30.0);
}

TEST_F(Qwen3StreamingTest, FinishTranscribesOnlyWhatIsNew) {
  ASSERT_TRUE(stream_.addAudio(seconds(2)).has_value());
  const auto final = stream_.finish();
  EXPECT_EQ(asr_->lengths.size(), 1u);  // nothing new since the result
  EXPECT_EQ(final.transcript, "text 1");
  EXPECT_EQ(final.audioDuration, 2.0);
  EXPECT_TRUE(final.isFinal);
  EXPECT_EQ(stream_.currentTranscript(), "");
  EXPECT_EQ(stream_.currentAudioDuration(), 0.0);

  EXPECT_FALSE(stream_.addAudio(seconds(0.5)).has_value());
  const auto tooShort = stream_.finish();  // below minAudioSeconds: no transcription
  EXPECT_EQ(asr_->lengths.size(), 1u);
  EXPECT_EQ(tooShort.transcript, "");
  EXPECT_EQ(tooShort.audioDuration, 0.5);

  // Too little for an update but enough for finish, which transcribes all 24000 samples.
  EXPECT_FALSE(stream_.addAudio(seconds(1.5)).has_value());
  EXPECT_EQ(stream_.finish().transcript, "text 2");
  EXPECT_EQ(asr_->lengths.back(), 24000);
}

TEST_F(Qwen3StreamingTest, FailedTranscriptionIsRetriedOnTheNextCall) {
  asr_->failNext = true;
  EXPECT_EQ(errorOf([&] { stream_.addAudio(seconds(2)); }), "Generation failed: scripted failure");
  EXPECT_EQ(stream_.currentTranscript(), "");
  // After the failure the 2 s still count as not transcribed, so 10 ms more is enough to try
  // again: 32000 + 160 = 32160 samples.
  const auto retried = stream_.addAudio(seconds(0.01));
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(asr_->lengths, (std::vector<int64_t>{32000, 32160}));

  asr_->failNext = true;
  // 1 s of new audio triggers no update, so the scripted failure stays armed until finish.
  EXPECT_FALSE(stream_.addAudio(seconds(1)).has_value());
  EXPECT_NE(errorOf([&] { stream_.finish(); }), "");
  EXPECT_EQ(stream_.currentAudioDuration(), 3.01);  // nothing reset after a failed finish
}

// Before: finish() transcribed the buffer untrimmed, so with a 10 s update cadence a stream
// ending just before its next update held over 38 s, overflowed the generation cache and
// failed on every retry.
TEST(Qwen3StreamingFinishTest, StreamEndingJustBeforeItsNextUpdateFinishes) {
  testing::TempDir dir("qwen3-stream-finish");
  testing::FixtureQwen3Spec spec;
  // The fixture decoder answers these ids in turn. 151645 ends the generation, and the piece of
  // 151704 does not show up in the transcript.
  spec.script = {151704, 10, 11, 151645};
  testing::writeFixtureQwen3Models(dir.path(), spec, R"({"\u0120hello": 10, "\u0120world": 11, "X": 151704})");
  auto asr = std::make_shared<Qwen3AsrManager>();
  asr->loadModels(dir.path(), ComputeUnits::cpuOnly);
  Qwen3StreamingConfig config;
  // Updates come every 10 s while the limit stays at 30 s, so the buffer may grow to almost 40 s
  // between two updates.
  config.chunkSeconds = 10.0;
  Qwen3StreamingManager stream(asr, config);
  for (int update = 1; update <= 4; ++update) ASSERT_TRUE(stream.addAudio(seconds(10)).has_value()) << update;
  EXPECT_EQ(stream.currentAudioDuration(), 30.0);
  EXPECT_FALSE(stream.addAudio(seconds(9.9)).has_value());  // 39.9 s buffered
  const auto final = stream.finish();
  EXPECT_EQ(final.transcript, "hello world");
  EXPECT_EQ(final.audioDuration, 30.0);  // bounded as every update is
  EXPECT_TRUE(final.isFinal);
  EXPECT_EQ(stream.currentAudioDuration(), 0.0);
}

TEST_F(Qwen3StreamingTest, FinishKeepsTheBoundAndCanBeRetriedAfterAFailure) {
  ASSERT_TRUE(stream_.addAudio(seconds(31)).has_value());
  // The buffer now holds 30 + 1.5 s, which finish has to cut back to 30 s on both attempts.
  EXPECT_FALSE(stream_.addAudio(seconds(1.5)).has_value());
  asr_->failNext = true;
  EXPECT_EQ(errorOf([&] { stream_.finish(); }), "Generation failed: scripted failure");
  EXPECT_EQ(stream_.currentTranscript(), "text 1");
  const auto final = stream_.finish();
  // The failed attempt was the second one recorded, hence number 3.
  EXPECT_EQ(final.transcript, "text 3");
  EXPECT_EQ(final.audioDuration, 30.0);
  EXPECT_EQ(asr_->lengths, (std::vector<int64_t>{480000, 480000, 480000}));
}

TEST_F(Qwen3StreamingTest, ConfigureKeepsAudioAndResetKeepsSettings) {
  EXPECT_FALSE(stream_.addAudio(seconds(1.5)).has_value());
  Qwen3StreamingConfig config;
  config.chunkSeconds = 0.5;
  config.language = Qwen3AsrConfig::Language::english;
  stream_.configure(config);
  EXPECT_EQ(stream_.currentAudioDuration(), 1.5);
  ASSERT_TRUE(stream_.addAudio(seconds(0.5)).has_value());
  // 24000 samples from before configure plus 8000 new ones.
  EXPECT_EQ(asr_->lengths.back(), 32000);
  EXPECT_EQ(asr_->languages.back(), "English");

  stream_.reset();
  EXPECT_EQ(stream_.currentAudioDuration(), 0.0);
  EXPECT_EQ(stream_.currentTranscript(), "");
  EXPECT_EQ(stream_.config().chunkSeconds, 0.5);
}

// Before: limits that are not a usable number of seconds were converted to sample counts
// unchecked (undefined for NaN, infinities and huge values; a negative limit emptied nothing).
TEST_F(Qwen3StreamingTest, UnusableLimitsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Qwen3StreamingConfig config;
    std::string error;
  };
  // The fields are minAudioSeconds, chunkSeconds, maxAudioSeconds and the language. 1e300 is
  // finite, but its sample count would not fit an integer.
  const Case cases[] = {
      {{nan, 2.0, 30.0, {}}, "minAudioSeconds must be a finite number of seconds that fits a sample count, got nan"},
      {{1.0, inf, 30.0, {}}, "chunkSeconds must be a finite number of seconds that fits a sample count, got inf"},
      {{1.0, 2.0, 1e300, {}}, "maxAudioSeconds must be a finite number of seconds that fits a sample count, got 1e+300"},
      {{1.0, 2.0, -1.0, {}}, "maxAudioSeconds must not be negative, got -1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { stream_.configure(c.config); }), "Generation failed: Streaming " + c.error);
    // The constructor has to refuse the same limits with the same words as configure.
    EXPECT_EQ(errorOf([&] { Qwen3StreamingManager(asr_, c.config); }), "Generation failed: Streaming " + c.error);
  }
  // A refused configuration leaves the earlier settings in place.
  EXPECT_EQ(stream_.config().maxAudioSeconds, 30.0);
  EXPECT_EQ(errorOf([&] { stream_.configure({0.0, 0.0, 0.0, {}}); }), "");  // zero is allowed
}

}  // namespace
}  // namespace vornic
