// Feature extraction: frame counts, streaming against offline, normalisation.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "tests/diarizer/lseend/normalization_reference.h"
#include "tests/support/fixture_lseend.h"
#include "vornic/diarizer/lseend/lseend_features.h"

namespace vornic {
namespace {

LSEENDModelMetadata metadata(nlohmann::json extra = nlohmann::json::object(), int inputDim = 345) {
  testing::LSEENDFixtureSpec spec;
  spec.inputDim = inputDim;
  spec.extraMetadata = std::move(extra);
  return LSEENDModelMetadata::fromJSON(testing::lseendFixtureMetadata(spec).dump());
}

std::vector<float> noise(size_t count, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  std::vector<float> v(count);
  for (auto& x : v) x = normal(rng);
  return v;
}

TEST(LSEENDFeaturesTest, StreamingFrameCountsFollowTheRightContext) {
  // Hop 80, transform 256, subsampling 10, context 7.
  LSEENDStreamingFeatureExtractor extractor(metadata());
  const auto audio = noise(1600 + 800 * 2);
  auto rows = extractor.pushAudio(std::span(audio).first(1600));
  EXPECT_EQ(extractor.analysisFramesComputed(), 19);  // frames 0 ... 18
  EXPECT_EQ(rows.rows(), 2);
  EXPECT_EQ(rows.columns(), 345);
  EXPECT_EQ(extractor.pushAudio(std::span(audio).subspan(1600, 800)).rows(), 1);
  EXPECT_EQ(extractor.pushAudio(std::span(audio).subspan(2400, 800)).rows(), 1);

  LSEENDStreamingFeatureExtractor exact(metadata());
  exact.pushAudio(std::span(audio).first(1600));
  // 19 analysis frames in the end, ceil(19 / 10) = 2 model frames, both already out.
  EXPECT_EQ(exact.finalize().rows(), 0);

  LSEENDStreamingFeatureExtractor idle(metadata());
  EXPECT_EQ(idle.pushAudio({}).rows(), 0);
  EXPECT_EQ(idle.finalize().rows(), 0);
}

TEST(LSEENDFeaturesTest, FrameRateIsTheEnginesNotTheExtractors) {
  // With the subsampling given the extractors never read frame_hz: metadata the engine refuses
  // over its frame rate still makes features; frame_hz is read, and checked, only to resolve a
  // missing subsampling.
  for (const auto& extra : {nlohmann::json{{"subsampling", 10}, {"frame_hz", 0.0}},
                            nlohmann::json{{"subsampling", 10}, {"frame_hz", 11.0}},
                            nlohmann::json{{"subsampling", 1}, {"hop_length", 1}, {"frame_hz", 8000.0}}}) {
    SCOPED_TRACE(extra.dump());
    const auto m = metadata(extra);
    EXPECT_THROW(m.validate(), LSEENDError);
    EXPECT_NO_THROW(LSEENDOfflineFeatureExtractor{m});
    EXPECT_NO_THROW(LSEENDStreamingFeatureExtractor{m});
  }
  EXPECT_THROW(LSEENDStreamingFeatureExtractor{metadata({{"frame_hz", 1e300}})}, LSEENDError);
}

TEST(LSEENDFeaturesTest, OfflineShortInputsGiveNoRows) {
  LSEENDOfflineFeatureExtractor extractor(metadata());
  EXPECT_EQ(extractor.extractFeatures(noise(799)).rows(), 0);
  EXPECT_EQ(extractor.extractFeatures(noise(799)).columns(), 345);
  // One block of 80 samples: one hop, no analysis frame.
  LSEENDOfflineFeatureExtractor single(metadata({{"subsampling", 1}, {"frame_hz", 100.0}}));
  EXPECT_EQ(single.extractFeatures(noise(80)).rows(), 0);
  EXPECT_EQ(single.extractFeatures(noise(160)).rows(), 1);
}

TEST(LSEENDFeaturesTest, SplicingAndNormalisationOfTheFirstFrames) {
  // One analysis frame per model frame and no context: rows are the normalised frames.
  LSEENDOfflineFeatureExtractor plain(metadata({{"subsampling", 1}, {"frame_hz", 100.0}, {"context_recp", 0}}, 23));
  const auto audio = noise(800);
  const auto rows = plain.extractFeatures(audio);
  ASSERT_EQ(rows.rows(), 9);
  for (int j = 0; j < 23; ++j) EXPECT_EQ(rows(0, j), 0.0f);  // v - v

  // With context 7 the first model frame has 7 empty slots before its centre.
  LSEENDOfflineFeatureExtractor spliced(metadata());
  const auto m = spliced.extractFeatures(noise(8000));
  ASSERT_GT(m.rows(), 0);
  for (int j = 0; j < 7 * 23; ++j) ASSERT_EQ(m(0, j), 0.0f) << j;
  // The centre slot of frame 1 is analysis frame 10: the same value the context-free run gives.
  LSEENDOfflineFeatureExtractor frames(metadata({{"subsampling", 1}, {"frame_hz", 100.0}, {"context_recp", 0}}, 23));
  const auto all = frames.extractFeatures(noise(8000));
  for (int j = 0; j < 23; ++j) EXPECT_EQ(m(1, 7 * 23 + j), all(10, j));
}

TEST(LSEENDFeaturesTest, CumulativeMeanMatchesNumPy) {
  std::vector<float> values(kNormInput, kNormInput + kNormFrames * kNormBands);
  LSEENDCumulativeNormalizer normalizer(kNormBands);
  // In two calls, as the streaming extractor does.
  normalizer.normalize(values.data(), 2, 0);
  normalizer.normalize(values.data() + 2 * kNormBands, kNormFrames - 2, 2);
  for (int i = 0; i < kNormFrames * kNormBands; ++i) EXPECT_FLOAT_EQ(values[i], kNormExpected[i]) << i;
}

TEST(LSEENDFeaturesTest, StreamingPiecesGiveTheOfflineMatrix) {
  const auto audio = noise(32 * 800, 11);
  LSEENDOfflineFeatureExtractor offline(metadata());
  const auto expected = offline.extractFeatures(audio);
  ASSERT_EQ(expected.rows(), 32);
  for (size_t piece : {size_t{1}, size_t{333}, audio.size()}) {
    SCOPED_TRACE(piece);
    LSEENDStreamingFeatureExtractor streaming(metadata());
    LSEENDMatrix got = LSEENDMatrix::empty(345);
    for (size_t at = 0; at < audio.size(); at += piece)
      got = got.appendingRows(streaming.pushAudio(std::span(audio).subspan(at, std::min(piece, audio.size() - at))));
    got = got.appendingRows(streaming.finalize());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace vornic
