#pragma once
// What a diarizer returns: timed speaker turns, optionally the speaker embeddings it settled on
// and how long each stage took. Shared by the chunked and the offline diarizers.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vornic/core/uuid.h"

namespace vornic {

struct TimedSpeakerSegment {
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds, float endTimeSeconds,
                      float qualityScore);

  // Drawn anew for every segment: two segments with equal fields are still two segments.
  UUID id;
  std::string speakerId;
  std::vector<float> embedding;
  float startTimeSeconds;
  float endTimeSeconds;  // exclusive
  float qualityScore;

  float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
  bool operator==(const TimedSpeakerSegment&) const = default;
};

// Seconds spent in each stage of a run. The two totals are computed from the stages, except
// when read from JSON, where they are taken as written.
class PipelineTimings {
 public:
  PipelineTimings() = default;
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  double modelCompilationSeconds() const { return modelCompilation_; }
  double audioLoadingSeconds() const { return audioLoading_; }
  double segmentationSeconds() const { return segmentation_; }
  double embeddingExtractionSeconds() const { return embeddingExtraction_; }
  double speakerClusteringSeconds() const { return speakerClustering_; }
  double postProcessingSeconds() const { return postProcessing_; }
  // segmentation + embedding extraction + speaker clustering
  double totalInferenceSeconds() const { return totalInference_; }
  // the six stages
  double totalProcessingSeconds() const { return totalProcessing_; }

  // Stage name ("Model Compilation", "Audio Loading", "Segmentation", "Embedding Extraction",
  // "Speaker Clustering", "Post Processing") to its percentage of the total; empty when the
  // total is not above zero.
  std::map<std::string, double> stagePercentages() const;
  // The stage with the largest time; the earlier stage wins ties.
  std::string bottleneckStage() const;

  bool operator==(const PipelineTimings&) const = default;

  friend void to_json(nlohmann::json& j, const PipelineTimings& t);
  // All eight keys are required (nlohmann's error otherwise).
  friend void from_json(const nlohmann::json& j, PipelineTimings& t);

 private:
  double modelCompilation_ = 0;
  double audioLoading_ = 0;
  double segmentation_ = 0;
  double embeddingExtraction_ = 0;
  double speakerClustering_ = 0;
  double postProcessing_ = 0;
  double totalInference_ = 0;
  double totalProcessing_ = 0;
};

struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  // Speaker id to that speaker's main embedding; only when the producer was asked for it.
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<PipelineTimings> timings;
};

}  // namespace vornic
