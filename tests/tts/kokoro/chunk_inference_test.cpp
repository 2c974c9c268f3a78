/*
 * Runs single chunks through synthesizeChunk against fixture models and checks the length, sample
 * values, log lines and errors that come back. The expected values are easy to work out: a sample
 * is the reference value plus a hundredth of the token id at its position, and a frame is 600
 * samples. A test fills in a folder spec, calls load() to set up the home and an empty model
 * cache, then calls run(), which puts that cache in force for the call. The kept-length rule and
 * the source noise are tested without a model.
 */
#include <gtest/gtest.h>

#include "tests/support/log_recorder.h"
#include "tests/tts/kokoro/kokoro_test_support.h"
#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/kokoro_synthesizer.h"
#include "vornic/tts/kokoro/multi_array_pool.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/kokoro_model_inputs.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic {
namespace {

namespace KS = KokoroSynthesizer;
using testing::LogRecorder;
using Variant = ModelNames::TTS::Variant;

std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The length is frames * 600, capped at the model's output; missing or zero frames mean the whole
// output. On the 5 s model, 2,400 samples then come off if that length is over 2,400 and under
// 108,000 (4.5 s). The test is on the predicted length, so 120,000 samples with 10.2 frames still
// lose their tail.
TEST(ChunkInferenceTest, KeptLengthFollowsPredictionAndTheShortModelGuard) {
  struct Case {
    int64_t audio;
    std::optional<float> frames;
    Variant variant;
    int64_t kept;
  } cases[] = {
      {120000, 10.2f, Variant::fiveSecond, 3720},  // 6,120 predicted, less the tail
      {120000, 10.2f, Variant::fifteenSecond, 6120},
      {2400, std::nullopt, Variant::fiveSecond, 2400},
      {2401, std::nullopt, Variant::fiveSecond, 1},
      {108000, std::nullopt, Variant::fiveSecond, 108000},
      {107999, std::nullopt, Variant::fiveSecond, 105599},
      {120000, 0.0f, Variant::fiveSecond, 120000},
      {5000, 100.0f, Variant::fifteenSecond, 5000},  // never longer than the output
  };
  for (const auto& c : cases)
    EXPECT_EQ(KS::chunkSampleCount(c.audio, c.frames, c.variant), c.kept) << c.audio << " " << c.frames.value_or(-1);
}

TEST(ChunkInferenceTest, NoiseIsUniformInTheClosedUnitRange) {
  // 24,000 * 9 = 216,000 draws make values beyond 0.99 on both sides practically certain, and keep
  // the mean of |v|, 0.5 for a uniform spread, far inside the 0.01 tolerance.
  MultiArray noise({1, 24000, 9}, MultiArrayDataType::Float16);
  KS::fillSourceNoise(noise);
  double sumAbs = 0;
  float lo = 1, hi = -1;
  for (int64_t i = 0; i < noise.count(); ++i) {
    const float v = noise.floatAt(i);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sumAbs += std::fabs(v);
  }
  EXPECT_GE(lo, -1.0f);
  EXPECT_LE(hi, 1.0f);
  EXPECT_LT(lo, -0.99f);
  EXPECT_GT(hi, 0.99f);
  EXPECT_NEAR(sumAbs / noise.count(), 0.5, 0.01);
}

struct InferenceFixture : ::testing::Test {
  // Must be called before run(), which needs the cache. Each home gets a new cache, so a model
  // loaded from an earlier folder cannot be used again.
  void load(const testing::FixtureKokoroFolder& spec = {}) {
    home.emplace(spec);
    cache = std::make_shared<KokoroModelCache>();
  }
  KS::ChunkAudio run(const std::vector<int32_t>& ids, Variant variant, int target) {
    TextChunk chunk;
    chunk.words = {"hello", "world"};
    chunk.text = "hello world";
    return KS::withModelCache(cache, [&] { return KS::synthesizeChunk(chunk, ids, variant, target, reference); });
  }
  // Declared before the cache and so destroyed after it, which keeps the home in place until the
  // fixture has let go of its models.
  std::optional<testing::KokoroHome> home;
  std::shared_ptr<KokoroModelCache> cache;
  std::vector<float> reference = std::vector<float>(16, 0.1f);
};

TEST_F(InferenceFixture, IdsAndMaskReachTheModelPaddedToItsLength) {
  testing::FixtureKokoroFolder spec;
  spec.fiveSecond.framesPerToken = 4;
  spec.fifteenSecond.framesPerToken = 4;
  load(spec);
  LogRecorder log;
  // Three unmasked positions of 4 frames: 7,200 samples, less the 5 s tail.
  const auto out = run({0, 12, 0}, Variant::fiveSecond, 32);
  ASSERT_EQ(out.samples.size(), 4800u);
  EXPECT_FLOAT_EQ(out.samples[0], 0.1f);
  // Each token spans 4 * 600 = 2,400 samples, so this is the first sample of id 12: 0.1 + 12 /
  // 100.
  EXPECT_FLOAT_EQ(out.samples[2400], 0.1f + 0.12f);
  EXPECT_TRUE(log.contains(AppLogger::Level::debug,
                           "input_ids length (3) below targetTokens=32 for chunk 'hello world' \u2014 padding with zeros"));
  EXPECT_TRUE(log.contains(AppLogger::Level::info, "Audio range: [0.1000, 0.2200]"));

  const auto longer = run({0, 12, 0}, Variant::fifteenSecond, 64);
  // The 15 s model has no tail cut, so all 3 * 4 * 600 samples stay.
  EXPECT_EQ(longer.samples.size(), 7200u);
  EXPECT_GE(longer.predictionTime, 0.0);

  // Too many ids: the first 32 go in, every position unmasked.
  std::vector<int32_t> many(40, 20);
  const auto cut = run(many, Variant::fiveSecond, 32);
  EXPECT_EQ(cut.samples.size(), 32u * 4 * 600 - 2400);
  EXPECT_FLOAT_EQ(cut.samples.back(), 0.1f + 0.2f);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "input_ids length (40) exceeds targetTokens=32"));
}

TEST_F(InferenceFixture, OutputFormsAndFailures) {
  testing::FixtureKokoroFolder spec;
  spec.fiveSecond.float16Audio = true;
  spec.fiveSecond.predDur = false;
  spec.fifteenSecond.audioOutput = false;
  load(spec);
  LogRecorder log;
  // Half-precision output, no durations: the whole output less the 5 s tail.
  const auto half = run({0, 12, 0}, Variant::fiveSecond, 32);
  // Without durations the padded positions count too: 32 tokens of 2 frames give 38,400 samples,
  // and 36,000 remain after the cut.
  ASSERT_EQ(half.samples.size(), 32u * 2 * 600 - 2400);
  // Tokens are 1,200 samples long here, so this is the first sample of id 12. Half precision steps
  // by about 0.0001 near 0.22, hence the wider tolerance.
  EXPECT_NEAR(half.samples[1200], 0.22f, 1e-3);

  EXPECT_EQ(errorText([&] { run({0, 12, 0}, Variant::fifteenSecond, 64); }),
            "Processing failed: Failed to extract 'audio' output. Features: [\"phases\", \"pred_dur\", \"waveform\"]");
  EXPECT_EQ(errorText([&] { run({}, Variant::fiveSecond, 32); }),
            "Processing failed: No input IDs generated for chunk: hello world");

  // Silence from the model is reported, not refused.
  reference.assign(16, 0.0f);
  // Zero ids over a zero reference make the whole output 0, which is what triggers the
  // constant-signal warning.
  const auto flat = run({0, 0}, Variant::fiveSecond, 32);
  EXPECT_FALSE(flat.samples.empty());
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Prediction produced constant signal (min=max=0.0)."));
}

TEST_F(InferenceFixture, NoiseIsRentedOnlyForModelsThatTakeIt) {
  testing::FixtureKokoroFolder spec;
  spec.fifteenSecond.sourceNoise = true;
  load(spec);
  // The middle dimension is the model's length in samples: 5 s and 15 s at 24 kHz.
  const std::vector<int64_t> shortNoise = {1, 120000, 9}, longNoise = {1, 360000, 9};
  // The pool is shared beyond this test and may already hold arrays from earlier ones, so the
  // count is compared with its own earlier value and not with zero.
  const size_t before = KS::multiArrayPool().pooledCount(shortNoise, MultiArrayDataType::Float16);
  run({0, 12, 0}, Variant::fiveSecond, 32);
  EXPECT_EQ(KS::multiArrayPool().pooledCount(shortNoise, MultiArrayDataType::Float16), before);
  // The model refuses a prediction without its declared noise input, so this ran with noise.
  EXPECT_FALSE(run({0, 12, 0}, Variant::fifteenSecond, 64).samples.empty());
  EXPECT_GE(KS::multiArrayPool().pooledCount(longNoise, MultiArrayDataType::Float16), 1u);
}

}  // namespace
}  // namespace vornic
