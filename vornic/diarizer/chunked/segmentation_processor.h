#pragma once
// Runs the segmentation model on one chunk and decodes its powerset output into a 0/1 activity
// per frame and local speaker (three local speakers).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/ml/feature_value.h"
#include "vornic/ml/model.h"

namespace vornic {

// [batch][frame][local speaker]; one batch, three speakers.
using SpeakerActivities = std::vector<std::vector<std::vector<float>>>;

struct SegmentationOutput {
  SpeakerActivities segments;
  std::shared_ptr<FeatureProvider> featureProvider;  // the model's outputs
};

class SegmentationProcessor {
 public:
  static constexpr int64_t powersetClassCount = 7;

  SegmentationProcessor() = default;

  // The first chunkSize samples (zero-padded) as "audio" [1, 1, chunkSize]; reads "segments"
  // [1, F, C]. Throws DiarizerError::processingFailed when the output is missing or a frame's
  // best class lies outside the seven powerset classes; model errors pass through.
  SegmentationOutput getSegments(std::span<const float> audioChunk, const Model& segmentationModel,
                                 int64_t chunkSize) const;

  // Per frame, the speakers of the best-scoring class (first of equal maxima): 0 none, 1..3 one
  // speaker, 4 {0,1}, 5 {0,2}, 6 {1,2}. Throws for a best class of 7 or more.
  static SpeakerActivities powersetDecode(const std::vector<float>& scores, int64_t frames, int64_t classes);

 private:
  SegmentationOutput segments(std::span<const float> audioChunk, const Model& segmentationModel,
                              int64_t chunkSize) const;

  AppLogger logger_{"Segmentation"};
};

}  // namespace vornic
