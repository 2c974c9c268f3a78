/*
 * Validates segmentation settings, derives the two speech thresholds, and turns times in seconds
 * into sample positions. The validating constructor throws on the first failed check, whereas a
 * default-constructed config skips these checks. Segment positions and the 16000-per-second count
 * share one conversion, which truncates and throws instead of overflowing.
 */
#include "vornic/vad/vad_types.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vornic {

namespace {
void require(bool ok, const char* field, const char* range, double value) {
  if (!ok)
    throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " must be " + range + ", got " +
                                std::to_string(value));
}

// Truncated product when it fits 64 bits (NaN never fits).
int64_t checkedProduct(double seconds, double rate, const std::string& what) {
  const double product = std::trunc(seconds * rate);
  // Both literals are 2^63 as a double: the lower bound is itself a valid int64_t, the upper is
  // one too large, hence >= and <. Negating the whole test also catches NaN, and the cast below
  // would be undefined without it.
  if (!(product >= -9.2233720368547748e18 && product < 9.2233720368547748e18))
    throw std::out_of_range(what + " of " + std::to_string(seconds) + " s does not fit a 64-bit sample count");
  return static_cast<int64_t>(product);
}
}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeech, double minSilence, double maxSpeech, double padding,
                                             float splitThreshold, std::optional<float> negative, float offset,
                                             double minSilenceAtMax, bool useMaxPossible)
    : minSpeechDuration(minSpeech),
      minSilenceDuration(minSilence),
      maxSpeechDuration(maxSpeech),
      speechPadding(padding),
      silenceThresholdForSplit(splitThreshold),
      negativeThreshold(negative),
      negativeThresholdOffset(offset),
      minSilenceAtMaxSpeech(minSilenceAtMax),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossible) {
  // Check order decides which field is reported when several are bad. Positive infinity passes the
  // duration checks.
  require(splitThreshold <= 1, "silenceThresholdForSplit", "at most 1", splitThreshold);
  require(minSpeech >= 0, "minSpeechDuration", ">= 0", minSpeech);
  require(minSilence >= 0, "minSilenceDuration", ">= 0", minSilence);
  require(maxSpeech > 0, "maxSpeechDuration", "> 0", maxSpeech);
  require(padding >= 0, "speechPadding", ">= 0", padding);
  require(splitThreshold >= 0, "silenceThresholdForSplit", ">= 0", splitThreshold);
  require(offset >= 0, "negativeThresholdOffset", ">= 0", offset);
  require(minSilenceAtMax >= 0, "minSilenceAtMaxSpeech", ">= 0", minSilenceAtMax);
  if (negative) require(*negative >= 0 && *negative <= 1, "negativeThreshold", "within 0 ... 1", *negative);
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  // The floor keeps the result above zero: base 0.1 with offset 0.15 gives 0.01, not -0.05.
  return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

std::pair<float, float> VadSegmentationConfig::thresholds(float detectorThreshold) const {
  // An explicit negative threshold overrides the detector's: 0.4 with offset 0.15 yields (0.55,
  // 0.4). Otherwise 0.85 yields (0.85, 0.7).
  const float positive = negativeThreshold ? std::min(*negativeThreshold + negativeThresholdOffset, 1.0f) : detectorThreshold;
  return {positive, effectiveNegativeThreshold(positive)};
}

int64_t VadSegment::startSample(int64_t sampleRate) const {
  return checkedProduct(startTime, static_cast<double>(sampleRate), "startTime");
}
int64_t VadSegment::endSample(int64_t sampleRate) const {
  return checkedProduct(endTime, static_cast<double>(sampleRate), "endTime");
}
int64_t VadSegment::sampleCount(int64_t sampleRate) const {
  int64_t count = 0;
  // Each end is truncated before subtracting, so 0.19 to 0.31 s at rate 10 gives 3 - 1 = 2, though
  // the duration alone would give 1. Reversed ends give a negative count.
  if (__builtin_sub_overflow(endSample(sampleRate), startSample(sampleRate), &count))
    throw std::out_of_range("segment sample count does not fit 64 bits");
  return count;
}

// An infinite duration throws here, so handle an unlimited maxSpeechDuration before converting.
int64_t vadSampleCount(double seconds, const char* field) { return checkedProduct(seconds, 16000.0, field); }

}  // namespace vornic
