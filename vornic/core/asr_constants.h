#pragma once
#include <array>
#include <cmath>
#include <cstdint>

namespace vornic::ASRConstants {

inline constexpr int sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr int maxModelSamples = 240000;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr double highWERThreshold = 0.15;
// Punctuation a new window may repeat from the previous one, and after which the decoder
// drops its cached output.
inline constexpr std::array<int, 3> punctuationTokens = {7883, 7952, 7948};
inline constexpr int standardOverlapFrames = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;

// Ceiling of sampleCount / 1280.
inline int calculateEncoderFrames(int64_t sampleCount) {
  return static_cast<int>(std::ceil(static_cast<double>(sampleCount) / static_cast<double>(samplesPerEncoderFrame)));
}

inline bool isPunctuationToken(int tokenId) {
  for (int t : punctuationTokens)
    if (t == tokenId) return true;
  return false;
}

}  // namespace vornic::ASRConstants
