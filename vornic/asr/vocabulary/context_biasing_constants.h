#pragma once
// Tuning values of vocabulary biasing, in one place, and the rule that picks rescoring settings
// by vocabulary size.
#include <cstdint>

namespace vornic::ContextBiasingConstants {

// A keyword token that matches any stretch of audio at no cost.
inline constexpr int wildcardTokenId = -1;
// Blank of a 1,024-piece CTC vocabulary (blank = vocabulary size).
inline constexpr int defaultBlankId = 1024;
inline constexpr float defaultMinSpotterScore = -15.0f;
inline constexpr float defaultMinVocabCtcScore = -12.0f;
inline constexpr float ctcTemperature = 1.0f;
inline constexpr float blankBias = 0.0f;
inline constexpr float minSimilarityFloor = 0.5f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float lengthRatioThreshold = 0.75f;
inline constexpr float shortWordSimilarity = 0.8f;
inline constexpr float stopwordSpanSimilarity = 0.85f;
inline constexpr float defaultCbw = 3.0f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr double defaultMarginSeconds = 0.5;
inline constexpr int largeVocabThreshold = 10;
inline constexpr int baselineTokenCountForThreshold = 3;
inline constexpr float thresholdRelaxationPerToken = 1.0f;
inline constexpr int defaultReferenceTokenCount = 3;
inline constexpr bool defaultUseAdaptiveThresholds = true;
inline constexpr int shortWordMaxLength = 4;
inline constexpr bool useBkTree = false;
inline constexpr int bkTreeMaxDistance = 3;

struct VocabSizeConfig {
  float minSimilarity;
  float cbw;
};

// Larger vocabularies ask for closer string matches and give each term a smaller bonus.
constexpr VocabSizeConfig rescorerConfig(int64_t vocabSize) {
  if (vocabSize > largeVocabThreshold) return {0.6f, 2.5f};
  return {0.5f, 3.0f};
}

}  // namespace vornic::ContextBiasingConstants
