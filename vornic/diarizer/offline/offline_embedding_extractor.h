#pragma once
// Second stage of the offline diarizer: for every window that segmentation emits, FBANK
// features (several windows per model call), one masked speaker embedding per local speaker with
// usable speech, and its PLDA projection (up to 32 per call).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vornic/audio/audio_sample_source.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/async_stream.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/offline/offline_diarizer_config.h"
#include "vornic/diarizer/offline/offline_types.h"
#include "vornic/diarizer/offline/plda_transform.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/model.h"

namespace vornic {

class OfflineEmbeddingExtractor {
 public:
  // Reads the two models' feature descriptions. Throws OfflineDiarizationError.processingFailed
  // (after an error-level log line) at the first required feature that is missing.
  OfflineEmbeddingExtractor(std::shared_ptr<Model> fbankModel, std::shared_ptr<Model> embeddingModel,
                            PLDATransform pldaTransform, OfflineDiarizerConfig config);

  // Embeddings in stream order, then local speaker order. Cancellation is checked as each
  // window arrives and before each PLDA batch (OfflineCancellationError); an error that ends
  // the stream ends the run.
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const AsyncStream<SegmentationChunk>& segmentationStream,
                                                std::stop_token stop = {}) const;
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;

  // Model calls take this lock when set (stages that share one inference thread budget).
  void setInferenceLock(std::shared_ptr<std::mutex> lock) { inferenceLock_ = std::move(lock); }

  const std::vector<int64_t>& fbankInputShape() const { return fbankInputShape_; }
  const std::vector<int64_t>& weightInputShape() const { return weightInputShape_; }
  int64_t audioSampleCount() const { return audioSampleCount_; }
  int64_t weightFrameCount() const { return weightFrameCount_; }
  int64_t modelBatchLimit() const { return modelBatchLimit_; }

  // Shape helpers over a model input's constraint (null: no constraint).
  static int64_t resolveElementCount(const FeatureDescription* constraint, int64_t fallback);
  static size_t dimensionHint(const FeatureDescription* constraint);
  static std::vector<int64_t> sanitizedShape(const FeatureDescription* constraint, const std::vector<int64_t>& fallback);
  static std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& fallback);

 private:
  struct ChunkBatchInfo {
    int chunkIndex;
    double chunkOffsetSeconds;
    double frameDuration;
    std::vector<std::vector<float>> speakerWeights;
  };
  struct Run;

  std::vector<TimedEmbedding> embeddingsOf(const AudioSampleSource& audioSource,
                                           const AsyncStream<SegmentationChunk>& segmentationStream,
                                           std::stop_token stop, const ExitRule::ModelWork& work) const;
  void performEmbeddingWarmup() const;
  std::vector<MultiArray> runFbankBatch(const std::vector<MultiArray>& audioArrays) const;
  MultiArray runFbankModel(const MultiArray& audioArray) const;
  MultiArray prepareFbankInput(const float* chunk, int64_t length) const;
  MultiArray prepareWeightsInput(const std::vector<float>& weights) const;
  std::vector<float> runEmbeddingModel(const MultiArray& fbankFeatures, const MultiArray& weights) const;
  void processFbankBatch(Run& run) const;
  void processChunk(Run& run, const ChunkBatchInfo& info, const MultiArray& fbankFeatures) const;
  void flushPlda(Run& run) const;

  std::shared_ptr<Model> fbankModel_;
  std::shared_ptr<Model> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_{"OfflineEmbedding"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::string fbankInputName_ = "audio";
  std::string fbankOutputName_ = "fbank_features";
  std::string fbankFeatureName_ = "fbank_features";
  std::string weightInputName_ = "weights";
  std::vector<int64_t> fbankInputShape_;
  std::vector<int64_t> weightInputShape_;
  int64_t audioSampleCount_ = 1;
  int64_t weightFrameCount_ = 1;
  int64_t modelBatchLimit_ = 1;
  std::string embeddingOutputName_ = "embedding";
  std::shared_ptr<std::mutex> inferenceLock_;
};

}  // namespace vornic
