/*
 * Pins the plain values that voice detection is configured with and carries along: default
 * settings, the thresholds derived from them, initial states, and the conversion from seconds to
 * samples. Configurations are checked in the constructor, but their fields stay writable, so the
 * tests also set fields directly to reach the derivation rules. Out-of-range settings and sample
 * counts must end in an exception.
 */
#include "vornic/vad/vad_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vornic {
namespace {

TEST(VadTypesTest, DefaultsAndDerivedThresholds) {
  const auto c = VadSegmentationConfig::defaultConfig();
  EXPECT_EQ(c, VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true));
  // The negative threshold is the base less the offset, with a floor: 0.1 - 0.15 is below zero, so
  // 0.01 is used. For 0.85 the result is 0.7.
  EXPECT_FLOAT_EQ(c.effectiveNegativeThreshold(0.1f), 0.01f);
  EXPECT_FLOAT_EQ(c.effectiveNegativeThreshold(0.85f), 0.7f);
  auto fixed = c;
  fixed.negativeThreshold = 0.4f;
  // A configured negative threshold wins over the derived one, whatever the base.
  EXPECT_FLOAT_EQ(fixed.effectiveNegativeThreshold(0.1f), 0.4f);
  // The positive threshold then follows from it and no longer from the base: 0.4 + 0.15 = 0.55.
  EXPECT_FLOAT_EQ(fixed.thresholds(0.85f).first, 0.55f);
  fixed.negativeThreshold = 0.95f;
  // 0.95 + 0.15 would be 1.1, which no probability could reach, so the sum is capped at 1.
  EXPECT_FLOAT_EQ(fixed.thresholds(0.85f).first, 1.0f);
  EXPECT_FLOAT_EQ(VadConfig::defaultConfig().defaultThreshold, 0.85f);
  EXPECT_EQ(VadConfig::defaultConfig().computeUnits, ComputeUnits::cpuAndNeuralEngine);

  const auto s = VadState::initial();
  EXPECT_EQ(s.hiddenState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(s.cellState.size(), 128u);
  EXPECT_EQ(s.context, std::vector<float>(64, 0.0f));
  const auto stream = VadStreamState::initial();
  EXPECT_FALSE(stream.triggered);
  EXPECT_FALSE(stream.tempEndSample.has_value());
  EXPECT_EQ(stream.processedSamples, 0);
}

TEST(VadTypesTest, ValidatingInitialiserNamesTheBadField) {
  const double inf = std::numeric_limits<double>::infinity();
  // The arguments not passed in stay at valid values, so a thrown error can only concern the ones
  // under test.
  auto make = [](double minSpeech, double maxSpeech, float split, std::optional<float> negative, float offset) {
    return VadSegmentationConfig(minSpeech, 0.75, maxSpeech, 0.1, split, negative, offset, 0.098, true);
  };
  // An infinite maximum is valid and means speech is not cut for its length. The next two lines
  // take the limits 0 and 1, which are allowed.
  EXPECT_NO_THROW(make(0.15, inf, 0.3f, std::nullopt, 0.15f));
  EXPECT_NO_THROW(make(0, 14, 1.0f, 0.0f, 0));
  EXPECT_NO_THROW(make(0, 14, 0.0f, 1.0f, 0));
  struct Case {
    double minSpeech, maxSpeech;
    float split;
    std::optional<float> negative;
    float offset;
    const char* field;
  };
  // A maximum of 0 is refused although a minimum of 0 is accepted. NaN has its own rows because it
  // compares false with everything, so a check written only as "less than the limit" would let it
  // through.
  for (const Case& c : std::vector<Case>{{0.15, 0, 0.3f, std::nullopt, 0.15f, "maxSpeechDuration"},
                                         {0.15, 14, 1.01f, std::nullopt, 0.15f, "silenceThresholdForSplit"},
                                         {0.15, 14, 0.3f, std::nullopt, -0.01f, "negativeThresholdOffset"},
                                         {NAN, 14, 0.3f, std::nullopt, 0.15f, "minSpeechDuration"},
                                         {0.15, NAN, 0.3f, std::nullopt, 0.15f, "maxSpeechDuration"},
                                         {0.15, 14, NAN, std::nullopt, 0.15f, "silenceThresholdForSplit"},
                                         {0.15, 14, 0.3f, 1.01f, 0.15f, "negativeThreshold"},
                                         {0.15, 14, 0.3f, NAN, 0.15f, "negativeThreshold"}}) {
    try {
      make(c.minSpeech, c.maxSpeech, c.split, c.negative, c.offset);
      ADD_FAILURE() << "accepted " << c.field;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
}

TEST(VadTypesTest, SegmentSamples) {
  const VadSegment s{0.5, 1.25};
  // 0.5 s * 16000 = 8000 and 1.25 s * 16000 = 20000; the count is their difference.
  EXPECT_EQ(s.startSample(16000), 8000);
  EXPECT_EQ(s.endSample(16000), 20000);
  EXPECT_EQ(s.sampleCount(16000), 12000);
  EXPECT_DOUBLE_EQ(s.duration(), 0.75);
  // Counts that do not fit 64 bits are refused, never wrapped.
  EXPECT_THROW((VadSegment{0, 1e300}.endSample(16000)), std::out_of_range);
  EXPECT_THROW((VadSegment{0, NAN}.endSample(16000)), std::out_of_range);
  // 1e16 s * 16000 is 1.6e20 samples, while a signed 64-bit count ends near 9.2e18.
  EXPECT_THROW(vadSampleCount(1e16, "minSilenceDuration"), std::out_of_range);
}

}  // namespace
}  // namespace vornic
