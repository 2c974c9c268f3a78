#pragma once
// First stage of the offline diarizer: overlapping windows of the recording go through the
// segmentation model in batches, and each frame's powerset scores become log-probabilities and
// the activities of three local speakers.
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "vornic/audio/audio_sample_source.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/offline/offline_diarizer_config.h"
#include "vornic/diarizer/offline/offline_types.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/model.h"

namespace vornic {

class OfflineSegmentationProcessor {
 public:
  static constexpr int maxBatchSize = 32;
  static constexpr int localSpeakers = 3;

  // Called on the segmentation thread once per decoded window, in order, until it returns stop.
  using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

  OfflineSegmentationProcessor();

  // Throws OfflineDiarizationError (noSpeechDetected for an empty source, processingFailed for a
  // malformed model output), the source's or the model's error, or OfflineCancellationError
  // when the token asks to stop (checked before each batch is filled, before each prediction
  // and after each batch is decoded).
  SegmentationOutput process(const AudioSampleSource& audioSource, const Model& segmentationModel,
                             const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                             std::stop_token stop = {}) const;

  // Model calls take this lock when set (stages that share one inference thread budget).
  void setInferenceLock(std::shared_ptr<std::mutex> lock) { inferenceLock_ = std::move(lock); }

  // Class index to the local speakers it stands for (8 entries).
  const std::vector<std::vector<int>>& powerset() const { return powerset_; }

 private:
  SegmentationOutput windows(const AudioSampleSource& audioSource, const Model& segmentationModel,
                             const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler,
                             std::stop_token stop, const ExitRule::ModelWork& work) const;

  AppLogger logger_{"OfflineSegmentation"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::vector<std::vector<int>> powerset_;
  std::shared_ptr<std::mutex> inferenceLock_;
};

// Writes "[Profiling] " + line to standard error; a failed write is logged as a warning.
void emitOfflineProfilingLine(const std::string& line, const AppLogger& logger);

}  // namespace vornic
