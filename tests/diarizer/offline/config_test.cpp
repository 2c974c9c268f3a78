/*
 * Checks the offline diarizer's settings: derived sample counts, validation, and the ways to read
 * and write the same value. A configuration groups its settings into nested parts, and short
 * accessors and a flat form reach the same fields. Validation stops at the first broken rule and
 * throws an error with a kind and a message, both of which are compared. A threshold that is legal
 * but of little use gives only a warning in the log.
 */
#include "vornic/diarizer/offline/offline_diarizer_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/support/log_recorder.h"
#include "vornic/diarizer/offline/offline_types.h"

namespace vornic {
namespace {

using Kind = OfflineDiarizationError::Kind;

TEST(OfflineDiarizerConfigTest, DefaultsPassAndDeriveSampleCounts) {
  const auto config = OfflineDiarizerConfig::defaultConfig();
  EXPECT_NO_THROW(config.validate());
  // 10 s at 16 kHz makes 160000 samples, and a step of a fifth of the window makes 32000.
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);
  // The flat form has default values of its own, so a default changed in one place only fails
  // here.
  EXPECT_EQ(config, OfflineDiarizerConfig(OfflineDiarizerConfig::Flat{}));

  auto whole = config;
  whole.segmentation.stepRatio = 1.0;
  EXPECT_NO_THROW(whole.validate());
  EXPECT_EQ(whole.samplesPerStep(), whole.samplesPerWindow());
  // 160000 x 1e-9 is far below one sample. The floor of 1 keeps a loop that advances by this step
  // from standing still.
  auto tiny = config;
  tiny.segmentation.stepRatio = 1e-9;
  EXPECT_EQ(tiny.samplesPerStep(), 1);

  // Counts of windows that validate() refuses stay defined: no usable window.
  for (double seconds : {1e15, -1.0, double(NAN), double(INFINITY)}) {
    // These durations are negative, not finite or too large to convert to an integer, so the range
    // has to be checked before the conversion. The step stays 1 even though the window is 0.
    auto broken = config;
    broken.windowDuration() = seconds;
    EXPECT_EQ(broken.samplesPerWindow(), 0) << seconds;
    EXPECT_EQ(broken.samplesPerStep(), 1) << seconds;
  }
  auto nanStep = config;
  nanStep.segmentation.stepRatio = NAN;
  EXPECT_EQ(nanStep.samplesPerStep(), 1);
}

// One change to the default configuration and what validation must say about it. For a case that
// passes, `kind` is not looked at.
struct RuleCase {
  const char* name;
  std::function<void(OfflineDiarizerConfig&)> change;
  Kind kind;
  const char* message;  // empty: passes
};

TEST(OfflineDiarizerConfigTest, ValidationRulesInOrder) {
  // Comparisons with NaN are false, so a rule written as "refuse if below or above" would let it
  // through. The NaN cases need rules that refuse whatever is not within range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The case with window 0 and onset 2 breaks two rules and expects the window's message, which
  // fixes their order. The largest window is 16777216 = 2^24 samples, reached at a rate of 1 so
  // that seconds equal samples. Messages print a float by its own shortest digits: 1.01f reads
  // 1.01, not the longer number it becomes as a double. The offset cases lean on the default onset
  // of 0.5, where equality is allowed.
  const std::vector<RuleCase> cases = {
      {"threshold sqrt(2)", [](auto& c) { c.clustering.threshold = std::sqrt(2.0); }, Kind::invalidConfiguration, ""},
      {"threshold 0", [](auto& c) { c.clustering.threshold = 0; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {"threshold 1.5", [](auto& c) { c.clustering.threshold = 1.5; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got 1.5"},
      {"threshold NaN", [&](auto& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got nan"},
      {"Fa 0", [](auto& c) { c.Fa() = 0; }, Kind::invalidConfiguration,
       "clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
      {"window 0 and onset 2", [](auto& c) { c.windowDuration() = 0; c.speechOnsetThreshold() = 2; },
       Kind::invalidConfiguration, "segmentation.windowDurationSeconds must be positive, got 0.0"},
      {"sample rate 0", [](auto& c) { c.sampleRate() = 0; }, Kind::invalidConfiguration, "sampleRate must be positive"},
      {"sample rate 1 with 10 s windows", [](auto& c) { c.sampleRate() = 1; }, Kind::invalidConfiguration, ""},
      // Before: these windows passed; 1e15 s then converted out of range, 1e6 s asked for 64 GB.
      {"window 1e15 s", [](auto& c) { c.windowDuration() = 1e15; }, Kind::invalidConfiguration,
       "segmentation.windowDurationSeconds x sampleRate must give 1 to 16777216 samples, got 1.6e+19"},
      {"window 1e6 s", [](auto& c) { c.windowDuration() = 1e6; }, Kind::invalidConfiguration,
       "segmentation.windowDurationSeconds x sampleRate must give 1 to 16777216 samples, got 16000000000.0"},
      {"window of half a sample", [](auto& c) { c.sampleRate() = 1; c.windowDuration() = 0.5; }, Kind::invalidConfiguration,
       "segmentation.windowDurationSeconds x sampleRate must give 1 to 16777216 samples, got 0.5"},
      {"window inf", [](auto& c) { c.windowDuration() = INFINITY; }, Kind::invalidConfiguration,
       "segmentation.windowDurationSeconds x sampleRate must give 1 to 16777216 samples, got inf"},
      {"rate 2^31-1", [](auto& c) { c.sampleRate() = 2147483647; }, Kind::invalidConfiguration,
       "segmentation.windowDurationSeconds x sampleRate must give 1 to 16777216 samples, got 21474836470.0"},
      {"largest window", [](auto& c) { c.sampleRate() = 1; c.windowDuration() = 16777216; },
       Kind::invalidConfiguration, ""},
      {"one sample more", [](auto& c) { c.sampleRate() = 1; c.windowDuration() = 16777217; },
       Kind::invalidConfiguration,
       "segmentation.windowDurationSeconds x sampleRate must give 1 to 16777216 samples, got 16777217.0"},
      {"one-sample window", [](auto& c) { c.sampleRate() = 1; c.windowDuration() = 1; }, Kind::invalidConfiguration,
       ""},
      {"step 1.0000001", [](auto& c) { c.segmentationStepRatio() = 1.0000001; }, Kind::invalidConfiguration,
       "segmentation.stepRatio must be within (0, 1], got 1.0000001"},
      {"batch 0", [](auto& c) { c.embeddingBatchSize() = 0; }, Kind::invalidBatchSize, "embeddingBatchSize must be > 0"},
      {"batch 1", [](auto& c) { c.embeddingBatchSize() = 1; }, Kind::invalidBatchSize, ""},
      {"batch 33", [](auto& c) { c.embeddingBatchSize() = 33; }, Kind::invalidBatchSize,
       "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"iterations 0", [](auto& c) { c.maxVBxIterations() = 0; }, Kind::invalidConfiguration,
       "maxVBxIterations must be > 0, got 0"},
      {"tolerance 0", [](auto& c) { c.convergenceTolerance() = 0; }, Kind::invalidConfiguration,
       "convergenceTolerance must be positive"},
      {"tolerance 1e-05 passes", [](auto& c) { c.convergenceTolerance() = 1e-5; }, Kind::invalidConfiguration, ""},
      {"min segment -0.1", [](auto& c) { c.minSegmentDuration() = -0.1; }, Kind::invalidConfiguration,
       "embedding.minSegmentDuration must be >= 0"},
      {"min segment 0", [](auto& c) { c.minSegmentDuration() = 0; }, Kind::invalidConfiguration, ""},
      {"gap NaN", [&](auto& c) { c.minGapDuration() = nan; }, Kind::invalidConfiguration, "minGapDuration must be >= 0"},
      {"duration on -1", [](auto& c) { c.segmentationMinDurationOn() = -1; }, Kind::invalidConfiguration,
       "segmentation.minDurationOn must be >= 0"},
      {"duration off -1", [](auto& c) { c.segmentationMinDurationOff() = -1; }, Kind::invalidConfiguration,
       "segmentation.minDurationOff must be >= 0"},
      {"onset 1.01", [](auto& c) { c.speechOnsetThreshold() = 1.01f; }, Kind::invalidConfiguration,
       "speechOnsetThreshold must be within [0, 1], got 1.01"},
      {"offset equal to onset", [](auto& c) { c.speechOffsetThreshold() = 0.5f; }, Kind::invalidConfiguration, ""},
      {"offset 0.6 over onset 0.5", [](auto& c) { c.speechOffsetThreshold() = 0.6f; }, Kind::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      {"offset -1e-05", [](auto& c) { c.speechOffsetThreshold() = -1e-5f; }, Kind::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got -1e-05"},
  };
  for (const auto& rule : cases) {
    SCOPED_TRACE(rule.name);
    // A fresh copy for each rule, so that an earlier case's broken value cannot be the first one
    // reported.
    auto config = OfflineDiarizerConfig::defaultConfig();
    rule.change(config);
    if (std::string(rule.message).empty()) {
      EXPECT_NO_THROW(config.validate());
      continue;
    }
    try {
      config.validate();
      ADD_FAILURE() << "passed";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), rule.kind);
      // `message()` is compared in full, without the prefix that `what()` puts before it, so
      // wording and number format are both pinned.
      EXPECT_EQ(e.message(), rule.message);
    }
  }
}

// A threshold in (1, sqrt(2)] passed silently although it only merges identical embeddings.
TEST(OfflineDiarizerConfigTest, ThresholdAboveOneWarns) {
  // The recorder has to exist before `validate()` runs, or the warning would not be captured.
  testing::LogRecorder log;
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.clusteringThreshold() = 1.2;
  EXPECT_NO_THROW(config.validate());
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "clustering.threshold 1.2 is above 1"));
  // Without this the warning from 1.2 would still be in the recorder and the last check would
  // fail. Exactly 1.0 is the highest threshold that stays silent.
  log.clear();
  config.clusteringThreshold() = 1.0;
  config.validate();
  EXPECT_FALSE(log.contains("clustering.threshold"));
}

TEST(OfflineDiarizerConfigTest, SpeakerCountHelpersAndFlatAliases) {
  // `withSpeakers` returns a changed copy and leaves its source alone. An exact count and a range
  // exclude each other: asking for 3 clears the bounds 2 and 5, and giving a minimum again clears
  // the exact count.
  auto bounded = OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 5);
  auto exact = bounded.withSpeakers(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers);
  EXPECT_FALSE(exact.clustering.maxSpeakers);
  auto reopened = exact.withSpeakers(2, std::nullopt);
  EXPECT_FALSE(reopened.clustering.numSpeakers);
  EXPECT_EQ(reopened.clustering.minSpeakers, 2);
  EXPECT_FALSE(reopened.clustering.maxSpeakers);
  // Changing the speaker count must carry all segmentation settings over unchanged.
  EXPECT_EQ(reopened.segmentation, exact.segmentation);

  OfflineDiarizerConfig config;
  // The accessor returns a reference into the nested part, so assigning through it changes
  // `postProcessing` itself. The skip strategy below is tested the other way round, written in the
  // nested part and read through the accessor.
  config.minGapDuration() = 0.25;
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.25);
  config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f);
  EXPECT_EQ(config.embeddingSkipStrategy().kind, OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity);

  // The flat form's names differ from the nested ones, so each is followed to its place: `Fb` ends
  // up as `warmStartFb`, and the export path as `embeddingsPath`. The path is only stored here, no
  // file is opened.
  OfflineDiarizerConfig::Flat flat;
  flat.minGapDuration = 0.3;
  flat.embeddingExportPath = "/tmp/e.json";
  flat.Fb = 2;
  OfflineDiarizerConfig fromFlat(flat);
  EXPECT_EQ(fromFlat.postProcessing.minGapDurationSeconds, 0.3);
  EXPECT_EQ(fromFlat.export_.embeddingsPath, "/tmp/e.json");
  EXPECT_EQ(fromFlat.clustering.warmStartFb, 2);
}

TEST(OfflineDiarizationErrorTest, Descriptions) {
  // `what()` is a fixed prefix for the kind followed by the detail, except here, where there is no
  // detail to add. EXPECT_STREQ compares the characters, as comparing two `const char*` with
  // EXPECT_EQ would compare addresses.
  EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
  EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("FBank").what(), "Model not loaded: FBank");
  EXPECT_STREQ(OfflineDiarizationError::invalidConfiguration("x").what(), "Invalid configuration: x");
  EXPECT_STREQ(OfflineDiarizationError::invalidBatchSize("x").what(), "Invalid batch size: x");
  EXPECT_STREQ(OfflineDiarizationError::processingFailed("x").what(), "Processing failed: x");
  EXPECT_STREQ(OfflineDiarizationError::exportFailed("x").what(), "Failed to export data: x");
}

}  // namespace
}  // namespace vornic
