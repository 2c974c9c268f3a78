#pragma once
// Long audio in overlapping 15 s windows: each window is decoded on its own and the token
// lists of consecutive windows are merged where they overlap.
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/audio/audio_sample_source.h"
#include "vornic/core/app_logger.h"

namespace vornic {

class AsrManager;

struct ChunkProcessor {
  // A decoded token: id, global encoder frame, confidence, duration in frames.
  struct TimedToken {
    int token = 0;
    int timestamp = 0;
    float confidence = 0;
    int duration = 0;
    bool operator==(const TimedToken&) const = default;
  };
  struct IndexedToken {
    int index;  // position in its window's list
    TimedToken token;
    double start;
    double end;
  };
  using Pairs = std::vector<std::pair<int, int>>;  // (left candidate, right candidate)

  // Read window by window during process(); must outlive it.
  const AudioSampleSource& sampleSource;
  int64_t totalSamples = 0;
  AppLogger logger{"ChunkProcessor"};
  double overlapSeconds = 2.0;
  int melContextSamples = 1280;

  // The largest context that still leaves one frame of new audio in the model window.
  static constexpr int maxMelContextSamples = 240000 - 160 - 1280;

  // Throws ASRError::processingFailed naming the bad setting: a context outside
  // [0, maxMelContextSamples] would overrun the model window, a negative or non-finite overlap
  // would step past audio. process() checks first.
  void validate() const;

  int windowSamples() const;
  int overlapSamples() const;
  int strideSamples() const;

  // Decodes every window through the recogniser's window pipeline with a decoder state of its
  // own, merges the windows and builds the result. progressHandler gets fractions in [0, 1]
  // after every window but the last.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const std::function<void(double)>& progressHandler = {}) const;

  std::vector<TimedToken> mergeChunks(const std::vector<TimedToken>& left, const std::vector<TimedToken>& right) const;
  static Pairs findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft,
                                       const std::vector<IndexedToken>& overlapRight, double tolerance);
  static Pairs findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                                 const std::vector<IndexedToken>& overlapRight, double tolerance);
  static std::vector<TimedToken> mergeUsingMatches(const Pairs& matches, const std::vector<IndexedToken>& overlapLeft,
                                                   const std::vector<IndexedToken>& overlapRight,
                                                   const std::vector<TimedToken>& left,
                                                   const std::vector<TimedToken>& right);
};

}  // namespace vornic
