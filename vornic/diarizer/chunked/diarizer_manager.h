#pragma once
// Who spoke when, chunk by chunk: each chunk (10 s by default) is segmented into up to three
// local speakers per frame, each local speaker gets an embedding from the frames where it talks
// alone, and the embedding is matched into the speaker database, so ids stay the same across
// chunks and calls. Runs on the caller's thread; the manager has no lock of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/chunked/audio_validation.h"
#include "vornic/diarizer/chunked/diarizer_models.h"
#include "vornic/diarizer/chunked/embedding_extractor.h"
#include "vornic/diarizer/chunked/segmentation_processor.h"
#include "vornic/diarizer/core/diarization_result.h"
#include "vornic/diarizer/core/diarizer_config.h"
#include "vornic/diarizer/speaker/speaker_manager.h"

namespace vornic {

class DiarizerManager {
 public:
  static constexpr int64_t modelInputSamples = 160000;  // 10 s at 16 kHz
  static constexpr double frameStepSeconds = 0.016875;
  static constexpr double frameDurationSeconds = 0.0619375;
  static constexpr float overlapActivity = 2.0f;
  static constexpr float minMaskSumForEmbedding = 10.0f;

  // The speaker database assigns below clusteringThreshold x 1.2 and refines below x 0.8.
  explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());
  virtual ~DiarizerManager() = default;

  bool isAvailable() const { return models_.has_value(); }
  void initialize(DiarizerModels models);
  // Drops the models; the embedding extractor and the speaker database stay.
  void cleanup();

  AudioValidationResult validateAudio(std::span<const float> samples) const { return audioValidation_.validateAudio(samples); }
  bool validateEmbedding(const std::vector<float>& embedding) const { return audioValidation_.validateEmbedding(embedding); }
  // Seeds the database (skip mode, permanent records kept).
  void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers);

  // One embedding of 16 kHz audio (repeated to 10 s when shorter; only the first 10 s count).
  std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

  // Samples must be 16 kHz mono; atTime (seconds) is added to every time. Throws
  // DiarizerError::notInitialized without models, and processingFailed for a sample rate other
  // than 16,000, a chunk that does not round to 1..10 s, a step of zero or durations that are
  // not finite, before any chunk runs.
  DiarizationResult performCompleteDiarization(std::span<const float> samples, int64_t sampleRate = 16000,
                                               double atTime = 0);

  const DiarizerConfig& config() const { return config_; }
  std::shared_ptr<Model> segmentationModel() const;
  const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
  const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
  void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) { embeddingExtractor_ = std::move(extractor); }
  SpeakerManager& speakerManager() { return speakerManager_; }
  const SpeakerManager& speakerManager() const { return speakerManager_; }

 private:
  struct ChunkTimings {
    double segmentation = 0;
    double embedding = 0;
    double clustering = 0;
  };
  struct SlidingWindow {
    double start;
    double duration;
    double step;
  };

  std::vector<float> speakerEmbedding(std::span<const float> samples);
  DiarizationResult completeDiarization(std::span<const float> samples, int64_t sampleRate, double atTime,
                                        const ExitRule::ModelWork& work);
  std::vector<TimedSpeakerSegment> processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                                   const DiarizerModels& models, int64_t chunkSize,
                                                                   std::vector<float>& chunkBuffer,
                                                                   ChunkTimings& timings);
  static std::vector<float> calculateSpeakerActivities(const SpeakerActivities& segments);
  std::vector<TimedSpeakerSegment> createTimedSegments(const SpeakerActivities& binarizedSegments,
                                                       const SlidingWindow& slidingWindow,
                                                       const std::vector<std::vector<float>>& embeddings,
                                                       const std::vector<std::string>& speakerIds,
                                                       const std::vector<float>& speakerActivities) const;

  AppLogger logger_{"Diarizer"};
  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
  AudioValidation audioValidation_;
  SpeakerManager speakerManager_;
};

}  // namespace vornic
