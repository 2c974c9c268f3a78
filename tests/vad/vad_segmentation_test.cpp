#include <gtest/gtest.h>

#include "vornic/vad/vad_manager.h"

namespace vornic {
namespace {

std::vector<VadResult> results(const std::vector<float>& probabilities) {
  std::vector<VadResult> out;
  for (float p : probabilities) out.push_back({p, p >= 0.85f, 0, VadState::initial()});
  return out;
}

std::vector<float> repeat(std::vector<float> head, float value, size_t n) {
  head.insert(head.end(), n, value);
  return head;
}

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

TEST(VadSegmentationTest, HysteresisPaddingAndSplits) {
  const auto c = VadSegmentationConfig::defaultConfig();
  struct Case {
    std::vector<float> probabilities;
    int64_t length;
    double maxSpeech;
    Ranges expected;
  };
  for (const Case& k : std::vector<Case>{
           // Speech from 8192, ended at 24576 once the silence reached S, padded by 1600.
           {repeat({0.1f, 0.1f, 0.9f, 0.95f, 0.9f, 0.9f}, 0.05f, 6), 49152, 14.0, {{6592, 26176}}},
           // A dip shorter than S does not end speech.
           {repeat({0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f}, 0.05f, 5), 45056, 14.0, {{0, 26176}}},
           // Split at the pause, then a hard cut; the cut chunk starts no speech.
           {repeat({0.9f, 0.9f, 0.9f, 0.2f}, 0.9f, 10), 57344, 2.0, {{0, 13888}, {14784, 46656}, {47552, 57344}}},
           {{0.9f}, 4096, 14.0, {{0, 4096}}},
           {{0.9f}, 2000, 14.0, {}},  // shorter than the minimum speech
           {{}, 4096, 14.0, {}},
       }) {
    auto config = c;
    config.maxSpeechDuration = k.maxSpeech;
    EXPECT_EQ(VadManager::detectSpeechSampleRanges(k.probabilities, k.length, 0.85f, config), k.expected)
        << k.probabilities.size() << " chunks";
  }
}

TEST(VadSegmentationTest, SegmentsInSecondsAndEmptyInput) {
  VadManager detector(VadConfig::defaultConfig(), std::shared_ptr<Model>());
  const auto c = VadSegmentationConfig::defaultConfig();
  const auto segments = detector.segmentSpeech(results(repeat({0.1f, 0.1f, 0.9f, 0.95f, 0.9f, 0.9f}, 0.05f, 6)), 49152, c);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_DOUBLE_EQ(segments[0].startTime, 6592 / 16000.0);
  EXPECT_DOUBLE_EQ(segments[0].endTime, 26176 / 16000.0);
  EXPECT_TRUE(detector.segmentSpeech(results({}), 100, c).empty());
  EXPECT_TRUE(detector.segmentSpeech(results({0.9f}), 0, c).empty());

  // A configured negative threshold moves the positive one: 0.5 + 0.15.
  auto low = c;
  low.negativeThreshold = 0.5f;
  EXPECT_EQ(detector.segmentSpeech(results({0.7f}), 4096, low).size(), 1u);
  EXPECT_TRUE(detector.segmentSpeech(results({0.7f}), 4096, c).empty());
}

TEST(VadSegmentationTest, OverflowingDurationsAreRefused) {
  auto c = VadSegmentationConfig::defaultConfig();
  c.speechPadding = 1e300;  // set after validation, through the field
  EXPECT_THROW(VadManager::detectSpeechSampleRanges({0.9f}, 4096, 0.85f, c), std::out_of_range);
  c = VadSegmentationConfig::defaultConfig();
  c.speechPadding = 4e14;  // fits, but twice it does not
  EXPECT_THROW(VadManager::detectSpeechSampleRanges({0.9f}, 4096, 0.85f, c), std::out_of_range);
}

}  // namespace
}  // namespace vornic
