/*
 * Feeds hand-made sample chunks through assembleChunks and checks the joined WAV, the per-chunk
 * records and the diagnostics, without running a model. Assembly collects results and entries in
 * step, so that a test states just samples, pauses, speed and the de-ess flag, and wavSamples
 * turns the returned bytes back into floats. The expected lengths rest on a 192-sample crossfade
 * and 24 samples per millisecond of pause. Speed factors are tested both through adjustSamples
 * alone and through the whole assembly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "vornic/tts/kokoro/kokoro_synthesizer.h"
#include "vornic/tts/shared/audio_post_processor.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic {
namespace {

namespace KS = KokoroSynthesizer;
using KS::ChunkEntry;
using KS::ChunkSynthesisResult;

std::vector<float> ramp(size_t n, float start, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

struct Assembly {
  std::vector<ChunkSynthesisResult> results;
  std::vector<ChunkEntry> entries;

  Assembly& add(std::vector<float> samples, int pauseAfterMs = 0) {
    const int i = static_cast<int>(entries.size());
    ChunkEntry e;
    e.info.index = i;
    e.info.text = "chunk " + std::to_string(i);
    e.info.pauseAfterMs = pauseAfterMs;
    entries.push_back(e);
    results.push_back({i, std::move(samples), 0.25});
    return *this;
  }
  KS::SynthesisResult run(float speed = 1.0f, bool deEss = false) const {
    return KS::assembleChunks(results, entries, {3, 5, 40}, speed, deEss);
  }
};

// The 16-bit samples of a WAV, as floats in [-1, 1].
std::vector<float> wavSamples(const std::vector<uint8_t>& wav) {
  // Two bytes per sample follow a 44-byte header: 2,660 bytes hold 1,308 samples. The subtraction
  // is unsigned, so the input must have at least 44 bytes.
  std::vector<float> out((wav.size() - 44) / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t v;
    std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
    out[i] = v / 32767.0f;
  }
  return out;
}

// The joined signal before normalisation, recovered from the chunk records (peak 1 here).
TEST(AudioAssemblyTest, CrossfadeJoinsLinearly) {
  const auto first = std::vector<float>(1000, 0.5f);
  const auto second = std::vector<float>(500, 1.0f);
  // The overlap of 192 leaves 1,000 + 500 - 192 = 1,308 samples, with the second chunk starting at
  // 808. Its peak of 1.0 makes normalisation a division by one, so input levels can be read
  // straight from the output.
  const auto result = Assembly().add(first).add(second).run();
  const auto joined = wavSamples(result.audio);
  ASSERT_EQ(joined.size(), 1308u);
  // Overlap 808..999: 0.5 fading out while 1.0 fades in.
  for (size_t j : {0u, 1u, 95u, 191u}) {
    // Dividing by 191 rather than 192 makes both ends exact: j = 0 is all first chunk (0.5), j =
    // 191 all second (1.0). At j = 95, r is about 0.497 and the mix about 0.749.
    const float r = static_cast<float>(j) / 191.0f;
    EXPECT_NEAR(joined[808 + j], 0.5f * (1 - r) + r, 1e-4) << j;
  }
  EXPECT_NEAR(joined[807], 0.5f, 1e-4);
  EXPECT_NEAR(joined[1307], 1.0f, 1e-4);
  ASSERT_EQ(result.chunks.size(), 2u);
  EXPECT_EQ(result.chunks[1].samples.size(), 500u);
  EXPECT_EQ(result.chunks[0].text, "chunk 0");
}

// The overlap shrinks to the shorter side: 100 and 400 samples share 100 and give 400. An empty
// chunk adds nothing and does not stop its neighbours from crossfading: 300 + 200 - 192 = 308.
TEST(AudioAssemblyTest, ShortChunksAndPauses) {
  struct Case {
    std::vector<std::vector<float>> chunks;
    int pauseMs;  // after the first chunk
    size_t length;
  } cases[] = {
      {{std::vector<float>(100, 0.5f), std::vector<float>(400, 1.0f)}, 0, 400},  // first entirely overlapped
      {{std::vector<float>(300, 0.5f), std::vector<float>(1, 1.0f)}, 0, 300},    // replaces the last sample
      {{std::vector<float>(300, 0.5f), std::vector<float>(200, 1.0f)}, 10, 740}, // 240 zeros, no crossfade
      {{std::vector<float>(300, 0.5f), {}, std::vector<float>(200, 1.0f)}, 0, 308},
  };
  for (const auto& c : cases) {
    Assembly a;
    for (size_t i = 0; i < c.chunks.size(); ++i) a.add(c.chunks[i], i == 0 ? c.pauseMs : 0);
    const auto out = wavSamples(a.run().audio);
    EXPECT_EQ(out.size(), c.length) << c.pauseMs;
    EXPECT_NEAR(out.back(), 1.0f, 1e-4);
  }
  Assembly paused;
  paused.add(std::vector<float>(300, 0.5f), 10).add(std::vector<float>(200, 1.0f));
  const auto out = wavSamples(paused.run().audio);
  // 10 ms at 24 kHz are 240 zeros, at 300 to 539. The samples on either side keep their full level
  // because a pause replaces the fade.
  EXPECT_NEAR(out[299], 0.5f, 1e-4);
  EXPECT_EQ(out[300], 0.0f);
  EXPECT_EQ(out[539], 0.0f);
  EXPECT_NEAR(out[540], 1.0f, 1e-4);
}

TEST(AudioAssemblyTest, NormalisesWithOnePeakAndFiltersOnlyWhenAsked) {
  auto a = ramp(400, -0.1f, 0.001f);
  a[100] = -0.8f;  // the joined signal's peak, outside the crossfade
  const auto b = ramp(300, 0.4f, -0.001f);
  const auto plain = Assembly().add(a).add(b).run(1.0f, false);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_FLOAT_EQ(plain.chunks[0].samples[i], a[i] / 0.8f);
  // Both chunks are divided by the joined signal's absolute peak, 0.8. Scaled by its own peak of
  // 0.4, the second chunk would start at 1.0.
  EXPECT_FLOAT_EQ(plain.chunks[1].samples[0], 0.5f);

  const auto filtered = Assembly().add(a).add(b).run(1.0f, true);
  std::vector<float> expected = plain.chunks[1].samples;
  // Filtering the already normalised samples gives the expected record, so the filters must run
  // after the division and on this chunk by itself.
  AudioPostProcessor::applyTtsPostProcessing(expected, 24000, -3, false);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(filtered.chunks[1].samples[i], expected[i]) << i;

  // Silence is not divided and still gives WAV bytes.
  const auto silent = Assembly().add(std::vector<float>(100, 0.0f)).run();
  EXPECT_EQ(silent.audio.size(), 44u + 200u);
  EXPECT_EQ(silent.chunks[0].samples, std::vector<float>(100, 0.0f));

  try {
    Assembly().add({}).run();
    FAIL();
  } catch (const TTSError& e) {
    EXPECT_STREQ(e.what(), "Processing failed: Synthesis produced no samples");
  }
}

TEST(AudioAssemblyTest, DiagnosticsDescribeTheOutput) {
  // 1,500 samples doubled make 3,000: 12,000 bytes as floats, 6,044 as a 16-bit WAV with its
  // header.
  const auto result = Assembly().add(std::vector<float>(1000, 0.5f)).add(std::vector<float>(500, 1.0f)).run(0.5f);
  ASSERT_TRUE(result.diagnostics);
  EXPECT_EQ(result.diagnostics->lexiconEntryCount, 3);
  EXPECT_EQ(result.diagnostics->lexiconEstimatedBytes, 80);
  // Rebuilt at half speed: every sample twice, no crossfade.
  EXPECT_EQ(result.diagnostics->audioSampleBytes, 4 * 3000);
  EXPECT_EQ(result.diagnostics->outputWavBytes, static_cast<int64_t>(result.audio.size()));
  EXPECT_EQ(result.audio.size(), 44u + 2 * 3000);
}

TEST(AudioAssemblyTest, SpeedFactors) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    float factor;
    std::vector<float> expected;
  } cases[] = {
      {1.005f, x},
      {0.7f, x},  // 1 / 0.7 rounds to 1
      {1.5f, x},
      {0.5f, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}},
      {2.9f, {1, 3, 5, 7}},
      {3.0f, {1, 4, 7}},
      {100.0f, {1}},
  };
  // Slowing repeats each sample round(1 / factor) times. Speeding up steps through the samples
  // with the factor's fraction dropped, so 2.9 steps by 2, and 1.5 steps by 1 and changes nothing.
  for (const auto& c : cases) EXPECT_EQ(KS::adjustSamples(x, c.factor), c.expected) << c.factor;
  EXPECT_EQ(KS::adjustSamples({1, 2}, 0.25f).size(), 8u);
  EXPECT_EQ(KS::adjustSamples({1, 2}, 0.01f).size(), 20u);  // the smallest factor is 0.1
}

// Before, a factor that changed no sample still rebuilt the output by plain concatenation,
// dropping every crossfade (192 samples longer per join).
TEST(AudioAssemblyTest, FactorThatChangesNothingKeepsTheCrossfades) {
  Assembly a;
  a.add(std::vector<float>(1000, 0.5f)).add(std::vector<float>(500, 1.0f));
  const auto natural = a.run(1.0f);
  for (float factor : {0.7f, 1.5f, 1.005f}) EXPECT_EQ(a.run(factor).audio, natural.audio) << factor;
  // A factor that does change samples joins without crossfades: 500 + 250 = 750. Halving the
  // crossfaded 1,308 would give 654.
  EXPECT_EQ(wavSamples(a.run(2.0f).audio).size(), 750u);
}

// Before, 0, negative and NaN speeds were quietly taken as 0.1 (ten times slower).
TEST(AudioAssemblyTest, SpeedsThatAreNotPositiveNumbersAreRefused) {
  Assembly a;
  a.add(std::vector<float>(10, 0.5f));
  for (float speed : {0.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
    try {
      a.run(speed);
      FAIL() << speed;
    } catch (const TTSError& e) {
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("Processing failed: Invalid voice speed ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace vornic
