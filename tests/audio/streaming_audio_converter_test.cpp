/*
 * Checks that converting audio piece by piece gives the same samples as AudioConverter gives for
 * the whole recording at once. The converter can hold samples back between calls, so the output is
 * complete only once flush, or a change of rate, has released them. The tests also cover refused
 * rates, reset and the limit on how far a piece may be stepped up.
 */
#include "vornic/audio/streaming_audio_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "vornic/audio/audio_converter.h"

namespace vornic {
namespace {

// The fixed seed makes a failure repeatable, and different seeds keep joined recordings
// distinguishable.
std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  std::vector<float> v(count);
  for (auto& x : v) x = normal(rng);
  return v;
}

// Feeds `audio` in pieces whose sizes cycle through `sizes`, then flushes.
std::vector<float> streamed(StreamingAudioConverter& converter, const std::vector<float>& audio, double rate,
                            const std::vector<std::size_t>& sizes) {
  std::vector<float> out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < audio.size(); ++i) {
    // The last piece is cut to what remains. At least one size must be above zero, or the loop
    // would never advance.
    const std::size_t n = std::min(sizes[i % sizes.size()], audio.size() - at);
    const auto part = converter.convert(std::span(audio).subspan(at, n), rate);
    out.insert(out.end(), part.begin(), part.end());
    at += n;
  }
  // Without the flush, the samples still held back would be missing from the end.
  const auto tail = converter.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  // Only the common length is compared, so callers assert equal sizes first; a missing tail would
  // otherwise go unnoticed.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(StreamingAudioConverter, PiecesOfAnySizeGiveTheWholeRecordingsConversion) {
  struct Case {
    double from, to;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {16000, 8000, {1600}},
      {16000, 8000, {1, 7, 333, 1234, 5}},
      {16000, 8000, {20000}},
      {44100, 16000, {441, 1, 4410, 17}},
      {8000, 16000, {999, 2}},
  };
  for (const auto& c : cases) {
    // The extra 37 samples keep the length off a round number: at 16000 Hz there are 24037, so
    // pieces of 1600 end with one of 37.
    const auto audio = noise(static_cast<std::size_t>(c.from * 1.5) + 37, 3);
    const auto whole = AudioConverter(c.to).resample(audio, c.from);
    StreamingAudioConverter converter(c.to);
    const auto pieces = streamed(converter, audio, c.from, c.sizes);
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", first piece " << c.sizes[0]);
    ASSERT_EQ(pieces.size(), whole.size());
    EXPECT_LT(maxDifference(pieces, whole), 1e-5f);
    EXPECT_FALSE(converter.holdsSamples());
  }
}

TEST(StreamingAudioConverter, ARateChangeEndsThePreviousStreamFirst) {
  const auto a = noise(3001, 1), b = noise(2003, 2), c = noise(500, 4);
  auto expected = AudioConverter(8000.0).resample(a, 16000);
  const auto b8 = AudioConverter(8000.0).resample(b, 44100);
  expected.insert(expected.end(), b8.begin(), b8.end());
  // The third piece is given without a rate and is expected back unchanged, as if already at the
  // target rate.
  expected.insert(expected.end(), c.begin(), c.end());

  StreamingAudioConverter converter(8000);
  std::vector<float> out;
  // One converter takes all three pieces with no flush between them, so each change of rate has to
  // bring out the previous stream's tail ahead of the new samples.
  for (const auto& [piece, rate] : {std::pair{&a, std::optional<double>(16000)}, {&b, 44100.0}, {&c, std::nullopt}}) {
    const auto part = converter.convert(*piece, rate);
    out.insert(out.end(), part.begin(), part.end());
  }
  // The pass-through piece came out whole, after every converted sample.
  EXPECT_FALSE(converter.holdsSamples());
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_LT(maxDifference(out, expected), 1e-5f);
  EXPECT_TRUE(converter.flush().empty());
}

TEST(StreamingAudioConverter, BadRatesAndResets) {
  const auto audio = noise(4000, 6);
  StreamingAudioConverter converter(8000);
  const auto head = converter.convert(audio, 16000.0);
  // Something must be held back here, or the check after the refused pieces could not show that it
  // survived them.
  ASSERT_TRUE(converter.holdsSamples());
  for (const double bad : {0.0, -16000.0, std::nan(""), double(INFINITY)}) {
    try {
      converter.convert(audio, bad);
      ADD_FAILURE() << bad;
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateSourceFormat) << bad;
    }
  }
  // The refused pieces cost nothing held back.
  const auto tail = converter.flush();
  // 4000 samples at 16000 Hz make 2000 at 8000 Hz, so the refused calls neither dropped nor added
  // any.
  EXPECT_EQ(head.size() + tail.size(), 2000u);

  converter.convert(audio, 16000.0);
  // Unlike flush, reset discards the held samples instead of returning them.
  converter.reset();
  EXPECT_FALSE(converter.holdsSamples());
  EXPECT_TRUE(converter.flush().empty());
  // After a reset the stream starts afresh: the same audio gives the same samples.
  auto again = converter.convert(audio, 16000.0);
  const auto againTail = converter.flush();
  again.insert(again.end(), againTail.begin(), againTail.end());
  // Equality is exact here, with no tolerance, so any trace of the audio before the reset would
  // fail it.
  EXPECT_EQ(again, AudioConverter(8000.0).resample(audio, 16000));
}

// Before: a piece at a few hertz was stepped up to the target whatever the ratio, 16,000
// samples of output for each sample at 1 Hz.
TEST(StreamingAudioConverter, OutputIsBoundedRelativeToTheInput) {
  const std::vector<float> piece(64, 0.25f);
  StreamingAudioConverter converter(16000);
  auto out = converter.convert(piece, 250.0);  // 64 samples out for one in: the largest step
  const auto tail = converter.flush();
  // 64 samples in at a step of 64 make 4096 out, give or take 2 for rounding at the ends.
  EXPECT_NEAR(static_cast<double>(out.size() + tail.size()), 64.0 * 64, 2.0);
  // 16000 / 249 is about 64.3, just past the limit. These rates are valid in themselves, so the
  // error names the converter and not the source format.
  for (const double rate : {249.0, 8.0, 1.0}) {
    try {
      converter.convert(piece, rate);
      ADD_FAILURE() << rate;
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateConverter) << rate;
    }
  }
  EXPECT_FALSE(converter.holdsSamples());
}

}  // namespace
}  // namespace vornic
