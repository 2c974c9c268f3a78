/*
 * Runs the offline embedding stage on small generated models and compares the results with stored
 * numbers, log lines and error messages. The fixture's three models form a chain: audio becomes
 * FBANK features, features and frame weights become a 256-value embedding, and that is projected
 * to 128 values. Extraction tests build a segmentation by hand, pass it with matching audio to the
 * extractor, and read back entries that name their window and speaker. Weight interpolation and
 * the PLDA transform are also tested directly, without the extractor.
 */
#include "vornic/diarizer/offline/offline_embedding_extractor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fixture_model.h"
#include "tests/support/log_recorder.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/offline/weight_interpolation.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

#include "tests/diarizer/offline/data/model_reference.inc"

TEST(WeightInterpolationTest, FourToEightAndSixToThree) {
  // Output i samples the input at (i + 0.5) * 4 / 8 - 0.5. Output 1 lands on 0.25, so it takes
  // 0.75 of input 0 and 0.25 of input 1. Outputs 0 and 7 would land on -0.25 and 3.25, outside the
  // input, and are held at the first and last value with weight 1.
  WeightInterpolation::InterpolationCoefficients up(4, 8);
  EXPECT_EQ(up.lowerIndices, (std::vector<int64_t>{0, 0, 0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(up.upperIndices, (std::vector<int64_t>{1, 1, 1, 2, 2, 3, 3, 3}));
  EXPECT_EQ(up.lowerWeights, (std::vector<float>{1, 0.75f, 0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 1}));
  EXPECT_EQ(up.upperWeights, (std::vector<float>{0, 0.25f, 0.75f, 0.25f, 0.75f, 0.25f, 0.75f, 0}));
  EXPECT_EQ(up.maxIndex, 3);
  // Halving the length puts the sample positions at 0.5, 2.5 and 4.5, so each output is the mean
  // of two neighbours: (1 + 3) / 2 = 2, (5 + 7) / 2 = 6 and (9 + 11) / 2 = 10.
  WeightInterpolation::InterpolationCoefficients down(6, 3);
  EXPECT_EQ(down.interpolate({1, 3, 5, 7, 9, 11}), (std::vector<float>{2, 6, 10}));
  EXPECT_TRUE(down.interpolate({}).empty());
}

class OfflineEmbeddingTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so the folder and the spec must stay above the
  // models that are written from them.
  vt::TempDir dir;
  // Half-second windows: 20 segmentation frames, 30 weight frames, 48 FBANK frames.
  vt::OfflineFixtureSpec spec{.windowSamples = 8000, .segmentationFrames = 20, .weightFrames = 30};
  std::shared_ptr<Model> fbank = Model::load(vt::writeOfflineFbankModel(dir / "FBank.mlmodelc", spec));
  std::shared_ptr<Model> embedding = Model::load(vt::writeOfflineEmbeddingModel(dir / "Embedding.mlmodelc", spec));
  std::shared_ptr<Model> plda = Model::load(vt::writeOfflinePldaModel(dir / "PldaRho.mlmodelc"));

  static OfflineDiarizerConfig config() {
    OfflineDiarizerConfig c;
    // Must agree with the spec: 8000 samples at 16 kHz are half a second.
    c.windowDuration() = 0.5;
    // Without a minimum, spans of a few frames are enough for an embedding; the overlap test sets
    // its own.
    c.minSegmentDuration() = 0;
    return c;
  }
  OfflineEmbeddingExtractor extractor(const OfflineDiarizerConfig& c = config()) const {
    return OfflineEmbeddingExtractor(fbank, embedding, PLDATransform(plda, {}), c);
  }
  // The stored reference embeddings belong to exactly this signal, so a change to a frequency,
  // amplitude or phase here invalidates them.
  static std::vector<float> tone() {
    std::vector<float> x(8000);
    for (size_t i = 0; i < x.size(); ++i) {
      const double t = static_cast<double>(i) / 16000;
      x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1250 * t + 0.3));
    }
    return x;
  }
  // One window per entry: frames × 3 activities.
  static SegmentationOutput segmentation(std::vector<std::vector<std::vector<float>>> weights, double step = 0.5) {
    // The counts are taken from the weights before these are moved into the result, so the move
    // has to stay last. Frame duration assumes half-second windows: 20 frames give 0.025 s each. A
    // step of 0 starts each window at the beginning of the audio.
    SegmentationOutput out;
    out.numChunks = static_cast<int>(weights.size());
    out.numFrames = weights.empty() ? 0 : static_cast<int>(weights[0].size());
    out.numSpeakers = 3;
    out.frameDuration = out.numFrames ? 0.5 / out.numFrames : 0;
    for (size_t i = 0; i < weights.size(); ++i) out.chunkOffsets.push_back(step * static_cast<double>(i));
    out.speakerWeights = std::move(weights);
    return out;
  }
  // Each span is speaker, first frame, end frame and level, with the end frame excluded: {0, 2,
  // 10, 1.0f} fills frames 2 to 9 of speaker 0. Frames outside the spans stay silent.
  static std::vector<std::vector<float>> activity(std::initializer_list<std::tuple<int, int, int, float>> spans,
                                                  int frames = 20) {
    std::vector<std::vector<float>> w(frames, std::vector<float>(3, 0.0f));
    for (auto [speaker, from, to, level] : spans)
      for (int f = from; f < to; ++f) w[f][speaker] = level;
    return w;
  }
};

TEST_F(OfflineEmbeddingTest, EmbeddingsAndProjectionsMatchNumPy) {
  const auto out = extractor().extractEmbeddings(tone(), segmentation({activity({{0, 2, 10, 1.0f}, {1, 12, 18, 0.8f}})}));
  ASSERT_EQ(out.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out[k].chunkIndex, 0);
    EXPECT_EQ(out[k].speakerIndex, static_cast<int>(k));
    ASSERT_EQ(out[k].embedding256.size(), 256u);
    ASSERT_EQ(out[k].rho128.size(), 128u);
    // The tolerance has a fixed part for values near zero and a relative part for large ones.
    for (size_t j = 0; j < 256; ++j)
      EXPECT_NEAR(out[k].embedding256[j], kFixtureEmbeddings[k][j], 1e-3 + 1e-4 * std::fabs(kFixtureEmbeddings[k][j]));
    for (size_t j = 0; j < 128; ++j)
      EXPECT_NEAR(out[k].rho128[j], kFixtureProjections[k][j], 1e-3 + 1e-4 * std::fabs(kFixtureProjections[k][j]));
  }
  EXPECT_EQ(out[0].startFrame, 2);
  // The end frame is the last active one, while the end time is where that frame stops. For the
  // span from 2 to 10 that means frame 9, but 10 * 0.025 = 0.25 s.
  EXPECT_EQ(out[0].endFrame, 9);
  EXPECT_DOUBLE_EQ(out[0].startTime, 2 * 0.025);
  EXPECT_DOUBLE_EQ(out[0].endTime, 10 * 0.025);
  EXPECT_EQ(out[1].startFrame, 12);
  EXPECT_EQ(out[1].endFrame, 17);
}

TEST_F(OfflineEmbeddingTest, OverlapExclusionAndItsFallback) {
  // Frames of 10 / 589 s and a one-second minimum: at least 59 frames of speech alone.
  auto c = config();
  // The window length, the spec's 160000 samples and the audio below all describe the same ten
  // seconds and must change together.
  c.windowDuration() = 10;
  c.minSegmentDuration() = 1.0;
  vt::OfflineFixtureSpec wide{.windowSamples = 160000, .segmentationFrames = 589, .weightFrames = 589};
  vt::TempDir wideDir;
  OfflineEmbeddingExtractor x(Model::load(vt::writeOfflineFbankModel(wideDir / "F.mlmodelc", wide)),
                              Model::load(vt::writeOfflineEmbeddingModel(wideDir / "E.mlmodelc", wide)),
                              PLDATransform(plda, {}), c);
  std::vector<float> audio(160000, 0.1f);
  auto run = [&](int alone) {
    // Speaker 0 in frames 0..199, speaker 1 joins from frame `alone` on.
    auto seg = segmentation({activity({{0, 0, 200, 1.0f}, {1, alone, 200, 1.0f}}, 589)});
    // The helper divided half a second by the frame count; these windows last ten seconds, and the
    // minimum in frames is derived from this duration.
    seg.frameDuration = 10.0 / 589;
    return x.extractEmbeddings(audio, seg);
  };
  // One second divided by 10 / 589 s is 58.9 frames, rounded up to 59. Speaker 0 is alone in
  // frames 0 to 58, which is just enough, so the clean mask is kept and ends at 58.
  const auto enough = run(59);
  EXPECT_EQ(enough[0].frameWeights[59], 0.0f) << "overlap frames excluded";
  EXPECT_EQ(enough[0].endFrame, 58);
  testing::LogRecorder log;
  // One frame fewer alone misses the minimum, so the mask goes back to including overlap and runs
  // to frame 199.
  const auto fallback = run(58);
  EXPECT_EQ(fallback[0].frameWeights[100], 1.0f) << "whole mask used";
  EXPECT_EQ(fallback[0].endFrame, 199);
  EXPECT_TRUE(log.contains("fallbackMasks=2"));  // speaker 1 lives only in overlap
}

TEST_F(OfflineEmbeddingTest, BatchesOrderAndSkippedWindows) {
  testing::LogRecorder log;
  // 70 half-second windows, each with speaker (i % 3) active; the audio covers 69 of them.
  std::vector<std::vector<std::vector<float>>> weights;
  for (int i = 0; i < 70; ++i) weights.push_back(activity({{i % 3, 0, 20, 1.0f}}));
  std::vector<float> audio;
  for (int i = 0; i < 70; ++i) {
    const auto t = tone();
    audio.insert(audio.end(), t.begin(), t.end());
  }
  auto seg = segmentation(weights);
  seg.speakerWeights[5].clear();  // no activities: skipped, not counted
  seg.chunkOffsets[6] = std::nan("");  // read at 6 × window length instead
  const auto out = extractor().extractEmbeddings(audio, seg);
  // Only window 5 drops out of the 70. Entries after it therefore sit one place before their
  // window number, which the index shift in the loop accounts for.
  ASSERT_EQ(out.size(), 69u);
  for (size_t i = 0; i < out.size(); ++i) {
    const int chunk = i < 5 ? static_cast<int>(i) : static_cast<int>(i) + 1;
    EXPECT_EQ(out[i].chunkIndex, chunk);
    EXPECT_EQ(out[i].speakerIndex, chunk % 3);
  }
  // Entry 5 belongs to window 6, whose unusable offset is replaced by 6 * 0.5 s = 3.0 s.
  EXPECT_DOUBLE_EQ(out[5].startTime, 3.0);
  // With at most 32 items to a batch, 69 need three batches: 32, 32 and 5.
  EXPECT_TRUE(log.contains("batches(fbank=3, plda=3)"));

  // A start past the end of the audio is skipped too.
  log.clear();
  EXPECT_EQ(extractor().extractEmbeddings(tone(), segmentation({activity({{0, 0, 20, 1.0f}})}, 0)).size(), 1u);
  // The second window would start at 0.5 s, which is sample 8000 and exactly the end of the tone,
  // so only the first one yields an embedding.
  auto late = segmentation({activity({{0, 0, 20, 1.0f}}), activity({{0, 0, 20, 1.0f}})}, 0.5);
  EXPECT_EQ(extractor().extractEmbeddings(tone(), late).size(), 1u);
  // A window in which no speaker is active gives an empty result and a log message, not an
  // exception.
  EXPECT_TRUE(extractor().extractEmbeddings(tone(), segmentation({activity({})})).empty());
  EXPECT_TRUE(log.contains("Embedding extractor produced no valid speaker masks"));
}

TEST_F(OfflineEmbeddingTest, MaskSimilarityReusesWithinAnFbankBatch) {
  testing::LogRecorder log;
  auto c = config();
  c.embeddingSkipStrategy() = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.99f);
  c.embeddingBatchSize() = 2;
  // Windows 0 and 1 share a batch and a mask; window 2 opens the next batch.
  const auto seg = segmentation({activity({{0, 0, 20, 1.0f}}), activity({{0, 0, 20, 1.0f}}),
                                 activity({{0, 0, 20, 1.0f}})});
  // Window 0 holds the tone and the other two a constant level. Window 1 can therefore equal
  // window 0 only by reuse, and window 2, despite its identical mask, differs because it was
  // computed from its own audio.
  std::vector<float> audio = tone();
  std::vector<float> second(8000, 0.05f);
  audio.insert(audio.end(), second.begin(), second.end());
  audio.insert(audio.end(), second.begin(), second.end());
  const auto out = extractor(c).extractEmbeddings(audio, seg);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].embedding256, out[0].embedding256) << "reused";
  EXPECT_NE(out[2].embedding256, out[0].embedding256) << "computed afresh";
  EXPECT_TRUE(log.contains(", skipped=1/3"));
  // Clearing removes the earlier skip count, which would otherwise satisfy the search below. The
  // default configuration reuses nothing and logs no such count.
  log.clear();
  extractor().extractEmbeddings(audio, seg);
  EXPECT_FALSE(log.contains("skipped="));
}

TEST_F(OfflineEmbeddingTest, ModelIntrospection) {
  auto x = extractor();
  EXPECT_EQ(x.fbankInputShape(), (std::vector<int64_t>{1, 1, 8000}));
  EXPECT_EQ(x.audioSampleCount(), 8000);
  EXPECT_EQ(x.weightInputShape(), (std::vector<int64_t>{1, 30}));
  EXPECT_EQ(x.weightFrameCount(), 30);
  EXPECT_EQ(x.modelBatchLimit(), 32);

  FeatureDescription flexible;
  flexible.shape = {1, -1};
  // A flexible last dimension falls back to the one before it.
  EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&flexible, 589), 1);
  flexible.shape = {-1, -1};
  EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&flexible, 589), 589);
  flexible.shape = {7, -1};
  EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&flexible, 589), 7);
  EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(nullptr, 5), 5);
  // Flexible dimensions are filled from the fallback and fixed ones kept: {7, -1} with {1, 589}
  // becomes {7, 589}.
  EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(&flexible, {1, 589}), (std::vector<int64_t>{7, 589}));
  FeatureDescription enumerated;
  enumerated.shape = {1, 10};
  // Enumerated shapes take precedence over the plain shape: the rank is 3 although the shape has
  // two dimensions, and the first enumerated shape is the one chosen.
  enumerated.enumeratedShapes = {{1, 1, 20}, {1, 1, 40}};
  EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(&enumerated), 3u);
  EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(&enumerated, {}), (std::vector<int64_t>{1, 1, 20}));
  FeatureDescription ranged;
  ranged.shapeRange = {{1, 4}, {0, -1}};
  EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(&ranged), 2u);
  // The first dimension takes the lower bound of its range, 1; the second has no usable bound and
  // gets the fallback's 3.
  EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(&ranged, {3}), (std::vector<int64_t>{1, 3}));
  // With no shape at all the fallback is used, its 0 raised to 1 so that each dimension is
  // positive.
  EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(std::vector<int64_t>{}, {0, 2}), (std::vector<int64_t>{1, 2}));

  // A model without the weights input is refused at construction.
  vt::FixtureModelSpec bare;
  // Summing over the 48 frames turns {1, 48, 24} into the declared {1, 24}, so the model is
  // consistent in itself and the absent input is what gets it refused.
  bare.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["embedding"] = x["fbank_features"].sum(1)
    return out
)";
  bare.description.inputs = {vt::feature("fbank_features", {1, 48, 24})};
  bare.description.outputs = {vt::feature("embedding", {1, 24})};
  auto noWeights = Model::load(vt::writeFixtureModel(dir / "Bare.mlmodelc", bare));
  testing::LogRecorder log;
  try {
    OfflineEmbeddingExtractor(fbank, noWeights, PLDATransform(plda, {}), config());
    ADD_FAILURE() << "constructed";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.message(), "Embedding model missing `weights` multiarray input");
  }
  EXPECT_TRUE(log.contains(AppLogger::Level::error, "Embedding model missing `weights` multiarray input"));
}

TEST_F(OfflineEmbeddingTest, PldaTransform) {
  PLDATransform transform(plda, {1, 2});
  EXPECT_EQ(transform.phiParameters(), (std::vector<double>{1, 2}));
  EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());
  std::vector<std::vector<float>> inputs;
  // Input i has the single non-zero value 1 + i at position i, so its projection is row i of the
  // matrix times 1 + i. Seventy inputs also exceed a batch of 32, which shows that row order
  // survives batching.
  for (int i = 0; i < 70; ++i) {
    std::vector<float> e(256, 0.0f);
    e[i % 256] = 1.0f + i;
    inputs.push_back(e);
  }
  const auto rows = transform.transform(inputs);
  ASSERT_EQ(rows.size(), 70u);
  const auto matrix = vt::offlineFixturePldaMatrix();
  for (int i = 0; i < 70; ++i)
    for (int j = 0; j < 128; j += 17) EXPECT_NEAR(rows[i][j], (1.0 + i) * matrix[(i % 256) * 128 + j], 1e-4) << i;
  // The overload for a single embedding must agree exactly with the batched one.
  EXPECT_EQ(transform.transform(inputs[3]), rows[3]);

  // One short embedding makes the whole call fail. The two overloads word the error differently,
  // plural for a list and singular for one embedding.
  inputs[3].pop_back();
  try {
    transform.transform(inputs);
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.message(), "Expected 256-dim embeddings, got 255");
  }
  try {
    transform.transform(inputs[3]);
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.message(), "Expected 256-dim embedding, got 255");
  }
  // Identical vectors score 1. A length mismatch or a zero vector, for which a normalized score is
  // undefined, gives 0 instead of an error or NaN.
  EXPECT_NEAR(transform.score(rows[1], rows[1]), 1, 1e-12);
  EXPECT_EQ(transform.score(rows[1], std::vector<double>(127, 1)), 0);
  EXPECT_EQ(transform.score(rows[1], std::vector<double>(128, 0)), 0);

  // A model without "rho" fails every batch; its failing warm-up is only logged.
  vt::FixtureModelSpec wrong;
  wrong.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["other"] = x["embedding"]
    return out
)";
  wrong.description.inputs = {vt::feature("embedding", {-1, 256})};
  wrong.description.outputs = {vt::feature("other", {-1, 256})};
  // Construction succeeds even with this model; the missing output surfaces as an exception only
  // when something is transformed.
  PLDATransform noRho(Model::load(vt::writeFixtureModel(dir / "NoRho.mlmodelc", wrong)), {});
  try {
    noRho.transform(std::vector<std::vector<float>>{std::vector<float>(256, 1.0f)});
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.message(), "PldaRho model did not produce rho output");
  }
}

}  // namespace
}  // namespace vornic
