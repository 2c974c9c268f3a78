#pragma once
// Values of voice activity detection: detector and segmentation settings, the recurrent model
// state carried between 4,096-sample chunks, per-chunk results, speech segments, and the
// caller-held state, events and results of streaming detection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornic/core/error.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

class VadError : public Error {
 public:
  enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };
  static VadError modelProcessingFailed(const std::string& message) {
    return VadError(Kind::modelProcessingFailed, "Model processing failed: " + message);
  }
  static VadError notInitialized() { return VadError(Kind::notInitialized, "VAD system not initialized"); }
  static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, "Failed to load VAD model"); }
  Kind kind() const { return kind_; }

 private:
  VadError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
  Kind kind_;
};

struct VadConfig {
  // Probability at or above which a chunk is voice.
  float defaultThreshold = 0.85f;
  bool debugMode = false;
  ComputeUnits computeUnits = ComputeUnits::cpuAndNeuralEngine;
  static VadConfig defaultConfig() { return {}; }
};

struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;
  double minSilenceDuration = 0.75;
  double maxSpeechDuration = 14.0;  // infinity: no limit
  double speechPadding = 0.1;
  float silenceThresholdForSplit = 0.3f;
  std::optional<float> negativeThreshold;
  float negativeThresholdOffset = 0.15f;
  double minSilenceAtMaxSpeech = 0.098;
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  VadSegmentationConfig() = default;
  // Validating: throws std::invalid_argument naming the first field outside its range (a value
  // that is not a number is outside every range).
  VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                        double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                        float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                        bool useMaxPossibleSilenceAtMaxSpeech);
  static VadSegmentationConfig defaultConfig() { return {}; }

  // negativeThreshold, else max(base - offset, 0.01).
  float effectiveNegativeThreshold(float baseThreshold) const;
  // The (positive, negative) pair segmentation and streaming use with a detector threshold.
  std::pair<float, float> thresholds(float detectorThreshold) const;
  bool operator==(const VadSegmentationConfig&) const = default;
};

struct VadState {
  static constexpr size_t contextLength = 64;
  std::vector<float> hiddenState;  // 128
  std::vector<float> cellState;    // 128
  std::vector<float> context;      // the last 64 samples of the previous chunk
  static VadState initial() {
    return {std::vector<float>(128, 0.0f), std::vector<float>(128, 0.0f), std::vector<float>(contextLength, 0.0f)};
  }
  bool operator==(const VadState&) const = default;
};

struct VadResult {
  float probability;
  bool isVoiceActive;
  double processingTime;
  VadState outputState;
};

struct VadSegment {
  double startTime;
  double endTime;
  double duration() const { return endTime - startTime; }
  // Seconds x rate truncated; throws std::out_of_range when it does not fit 64 bits.
  int64_t startSample(int64_t sampleRate) const;
  int64_t endSample(int64_t sampleRate) const;
  int64_t sampleCount(int64_t sampleRate) const;
  bool operator==(const VadSegment&) const = default;
};

struct VadStreamState {
  VadState modelState = VadState::initial();
  bool triggered = false;
  std::optional<int64_t> tempEndSample;  // end of the first silent chunk of the current silence
  int64_t processedSamples = 0;
  // First sample of that silent chunk: where speech ended, whatever the later chunks' sizes.
  std::optional<int64_t> silenceStartSample;
  static VadStreamState initial() { return {}; }
  bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };
  Kind kind;
  int64_t sampleIndex;
  std::optional<double> time;  // seconds, when asked for
  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
  bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability;
};

// Seconds x 16000 truncated towards zero; throws std::out_of_range (naming the field) when the
// count does not fit a signed 64-bit integer.
int64_t vadSampleCount(double seconds, const char* field);

}  // namespace vornic
