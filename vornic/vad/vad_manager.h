#pragma once
// The voice-activity detector: the Silero model run on 4,096-sample (256 ms) chunks of 16 kHz
// audio with an explicit recurrent state, whole recordings chunk by chunk, speech segmentation
// with hysteresis and splits of long speech, and streaming start and end events with the stream
// state held by the caller. Operations run one at a time (callers wait).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vornic/audio/audio_converter.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/hub/download_utils.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/model.h"
#include "vornic/vad/vad_types.h"

namespace vornic {

class VadManager {
 public:
  static constexpr int64_t chunkSize = 4096;
  static constexpr int64_t sampleRate = 16000;

  // Loads "silero-vad-unified-256ms-v6.0.0.mlmodelc" from the user's data folder + "Vornic" +
  // "Models" (fetching it when missing), or from modelDirectory + "Models".
  explicit VadManager(VadConfig config = VadConfig::defaultConfig(),
                      const DownloadUtils::ProgressHandler& progressHandler = {});
  VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
             const DownloadUtils::ProgressHandler& progressHandler = {});
  // A model the caller has loaded.
  VadManager(VadConfig config, std::shared_ptr<Model> vadModel);

  bool isAvailable() const { return vadModel_ != nullptr; }
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }

  std::vector<VadResult> process(std::span<const float> samples);
  std::vector<VadResult> process(const std::filesystem::path& audioFile);
  std::vector<VadResult> process(const AudioPCMBuffer& buffer);
  // One result per 4,096 samples (the last chunk holds the rest), state fed forward.
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);
  // A longer chunk keeps its first 4,096 samples; a shorter one is extended with its last sample.
  VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);

  std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                     const VadSegmentationConfig& config);

  VadStreamState makeStreamState() const { return VadStreamState::initial(); }
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config, bool returnSeconds = false,
                                        int timeResolution = 1);

  // The core of segmentation: sample ranges [start, end) of speech. Throws std::out_of_range
  // when a duration's sample count does not fit 64 bits.
  static std::vector<std::pair<int64_t, int64_t>> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                           int64_t audioLengthSamples, float threshold,
                                                                           const VadSegmentationConfig& config);

 private:
  void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                        const DownloadUtils::ProgressHandler& progressHandler);
  struct ModelStep {
    float probability;
    std::vector<float> hidden;
    std::vector<float> cell;
  };
  ModelStep processUnifiedModel(std::span<const float> chunk, const VadState& state);
  // Inside a detection holding the lock.
  std::vector<VadResult> resultsLocked(std::span<const float> samples, const ExitRule::ModelWork& work);
  VadResult chunkLocked(std::span<const float> chunk, const VadState& state);
  VadStreamResult streamingStep(std::span<const float> chunk, const VadStreamState& state,
                                const VadSegmentationConfig& config, bool returnSeconds, int timeResolution,
                                const ExitRule::ModelWork& work);

  AppLogger logger_{"VadManager"};
  VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<Model> vadModel_;
  // No caller code runs under it.
  std::recursive_timed_mutex mutex_;
};

// The first multi-array output named exactly like a candidate, else the first whose lower-cased
// name contains a lower-cased candidate (candidates in order, outputs in the provider's order).
MultiArray vadFeatureValue(const FeatureProvider& output, const std::vector<std::string>& matchingSubstrings);

}  // namespace vornic
