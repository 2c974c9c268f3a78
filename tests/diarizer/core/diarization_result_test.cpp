/*
 * Pins down the value types that carry diarization results: stage timings with their derived
 * totals and JSON form, speaker segments, the default configuration and the error texts. Timings
 * are built from six stage durations in pipeline order, and the totals, percentages and slowest
 * stage follow from them.
 */
#include "vornic/diarizer/core/diarization_result.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vornic/diarizer/core/diarizer_config.h"
#include "vornic/diarizer/core/diarizer_error.h"

namespace vornic {
namespace {

TEST(PipelineTimingsTest, TotalsPercentagesAndBottleneck) {
  struct Case {
    std::array<double, 6> stages;
    double inference, processing;
    std::string bottleneck;
  };
  // Inference is the third to fifth stage and processing is the sum of all six: {1, 3, 3, 0, 0, 0}
  // gives 3 and 7.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0}, 0, 0, "Model Compilation"},
      {{1, 3, 3, 0, 0, 0}, 3, 7, "Audio Loading"},  // the first of two equal maxima
      {{1, 1, 1, 1, 0, 0}, 2, 4, "Model Compilation"},
      {{0, 0, 0, 0, 0, 2}, 0, 2, "Post Processing"},
  };
  for (const auto& c : cases) {
    const auto& s = c.stages;
    PipelineTimings t(s[0], s[1], s[2], s[3], s[4], s[5]);
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds(), c.inference);
    EXPECT_DOUBLE_EQ(t.totalProcessingSeconds(), c.processing);
    EXPECT_EQ(t.bottleneckStage(), c.bottleneck);
  }
  // With a total of zero there is nothing to divide by, so the map is empty; otherwise stages that
  // took no time are still listed with 0.
  EXPECT_TRUE(PipelineTimings(0, 0, 0, 0, 0, 0).stagePercentages().empty());
  const auto p = PipelineTimings(1, 1, 1, 1, 0, 0).stagePercentages();
  const std::map<std::string, double> expected{{"Model Compilation", 25}, {"Audio Loading", 25},
                                               {"Segmentation", 25},      {"Embedding Extraction", 25},
                                               {"Speaker Clustering", 0}, {"Post Processing", 0}};
  EXPECT_EQ(p, expected);
}

TEST(PipelineTimingsTest, JsonKeepsTotalsAsWrittenAndNeedsEveryKey) {
  const PipelineTimings t(0.5, 0, 1, 2, 0.25, 0);
  const nlohmann::json j = t;
  // Six stages and the two totals.
  ASSERT_EQ(j.size(), 8u);
  EXPECT_DOUBLE_EQ(j.at("totalInferenceSeconds").get<double>(), 3.25);
  EXPECT_EQ(j.get<PipelineTimings>(), t);

  nlohmann::json disagreeing = j;
  // The stages add up to 3.75, yet the written 99 is what comes back: reading does not recompute
  // the total.
  disagreeing["totalProcessingSeconds"] = 99.0;
  EXPECT_DOUBLE_EQ(disagreeing.get<PipelineTimings>().totalProcessingSeconds(), 99.0);

  nlohmann::json missing = j;
  missing.erase("totalProcessingSeconds");
  EXPECT_THROW(missing.get<PipelineTimings>(), nlohmann::json::exception);
}

TEST(DiarizationTypesTest, SegmentsAreDistinctAndConfigDefaults) {
  TimedSpeakerSegment a("1", {1, 0}, 1.5f, 4.0f, 0.5f);
  TimedSpeakerSegment b("1", {1, 0}, 1.5f, 4.0f, 0.5f);
  // Equal contents still differ, because each construction gets its own id and equality takes it
  // into account.
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a, b);
  EXPECT_FLOAT_EQ(a.durationSeconds(), 2.5f);

  // The values are matched by position, so adding or reordering fields changes what this line
  // compares.
  EXPECT_EQ(DiarizerConfig::defaultConfig(), (DiarizerConfig{0.7f, 1.0f, 2.0f, 0.5f, -1, 10.0f, false, 10.0f, 0.0f}));
}

TEST(DiarizationTypesTest, ErrorDescriptions) {
  EXPECT_STREQ(DiarizerError::processingFailed("Missing segments output from segmentation model").what(),
               "Processing failed: Missing segments output from segmentation model");
  EXPECT_STREQ(DiarizerError::processingFailed("").what(), "Processing failed: ");
  EXPECT_EQ(DiarizerError::notInitialized().errorDescription(),
            "Diarization system not initialized. Call initialize() first.");
  EXPECT_EQ(DiarizerError::embeddingExtractionFailed().kind(), DiarizerError::Kind::embeddingExtractionFailed);
}

}  // namespace
}  // namespace vornic
