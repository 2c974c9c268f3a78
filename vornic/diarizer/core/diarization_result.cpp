/*
 * Builds the diarizer's result values and converts stage timings to and from JSON. The timing
 * totals are fixed when a PipelineTimings is constructed or read, and the percentages and the
 * bottleneck are worked out from the stored values on request. Both of those walk one shared stage
 * list, so names and order agree between them.
 */
#include "vornic/diarizer/core/diarization_result.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace vornic {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId_, std::vector<float> embedding_,
                                         float startTimeSeconds_, float endTimeSeconds_, float qualityScore_)
    : speakerId(std::move(speakerId_)),
      embedding(std::move(embedding_)),
      startTimeSeconds(startTimeSeconds_),
      endTimeSeconds(endTimeSeconds_),
      qualityScore(qualityScore_) {}

// Inference counts only the three model-side stages, leaving out compilation, loading and
// post-processing. Stages of 2, 1, 3, 4, 1 and 0.5 seconds give 8 for inference and 11.5 for
// processing.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilation_(modelCompilationSeconds),
      audioLoading_(audioLoadingSeconds),
      segmentation_(segmentationSeconds),
      embeddingExtraction_(embeddingExtractionSeconds),
      speakerClustering_(speakerClusteringSeconds),
      postProcessing_(postProcessingSeconds),
      totalInference_(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessing_(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                       embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

namespace {
// The order is part of the behaviour: bottleneckStage settles ties by position in this list.
std::array<std::pair<const char*, double>, 6> stages(const PipelineTimings& t) {
  return {{{"Model Compilation", t.modelCompilationSeconds()},
           {"Audio Loading", t.audioLoadingSeconds()},
           {"Segmentation", t.segmentationSeconds()},
           {"Embedding Extraction", t.embeddingExtractionSeconds()},
           {"Speaker Clustering", t.speakerClusteringSeconds()},
           {"Post Processing", t.postProcessingSeconds()}}};
}
}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> out;
  // Written as a negated comparison so that a NaN total also returns the empty map, as zero does,
  // and nothing is divided by it.
  if (!(totalProcessing_ > 0)) return out;
  // A 3-second stage in a 12-second total gives 25. After from_json the total is whatever the JSON
  // held, so the percentages need not add up to 100.
  for (const auto& [name, seconds] : stages(*this)) out[name] = seconds / totalProcessing_ * 100.0;
  return out;
}

std::string PipelineTimings::bottleneckStage() const {
  const auto all = stages(*this);
  // Starting from the first stage means that a run with all times at zero reports "Model
  // Compilation".
  auto best = all[0];
  for (const auto& stage : all)
    if (stage.second > best.second) best = stage;
  return best.first;
}

// The totals are written beside the stages and read back unchanged, so they are not summed again
// on loading.
void to_json(nlohmann::json& j, const PipelineTimings& t) {
  j = nlohmann::json{{"modelCompilationSeconds", t.modelCompilation_},
                     {"audioLoadingSeconds", t.audioLoading_},
                     {"segmentationSeconds", t.segmentation_},
                     {"embeddingExtractionSeconds", t.embeddingExtraction_},
                     {"speakerClusteringSeconds", t.speakerClustering_},
                     {"postProcessingSeconds", t.postProcessing_},
                     {"totalInferenceSeconds", t.totalInference_},
                     {"totalProcessingSeconds", t.totalProcessing_}};
}

void from_json(const nlohmann::json& j, PipelineTimings& t) {
  // Filled separately and assigned at the end, so a missing key or a wrong type throws while t
  // still has its old values.
  PipelineTimings read;
  j.at("modelCompilationSeconds").get_to(read.modelCompilation_);
  j.at("audioLoadingSeconds").get_to(read.audioLoading_);
  j.at("segmentationSeconds").get_to(read.segmentation_);
  j.at("embeddingExtractionSeconds").get_to(read.embeddingExtraction_);
  j.at("speakerClusteringSeconds").get_to(read.speakerClustering_);
  j.at("postProcessingSeconds").get_to(read.postProcessing_);
  j.at("totalInferenceSeconds").get_to(read.totalInference_);
  j.at("totalProcessingSeconds").get_to(read.totalProcessing_);
  t = read;
}

}  // namespace vornic
