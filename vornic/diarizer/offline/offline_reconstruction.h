#pragma once
// Turns per-window speaker activities and their global clusters into the speaker timeline:
// overlap-add on one frame grid, a speaker count per frame, the most active clusters, runs,
// merged close turns, short turns dropped and (optionally) overlaps removed.
#include <map>
#include <string>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/diarizer/core/diarization_result.h"
#include "vornic/diarizer/offline/offline_diarizer_config.h"
#include "vornic/diarizer/offline/offline_types.h"

namespace vornic {

class OfflineReconstruction {
 public:
  explicit OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineReconstruction"))
      : config_(std::move(config)), logger_(std::move(logger)) {}

  // hardClusters: per window, the cluster of each local speaker (negative or out of range: none).
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<int>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids) const;
  // Speaker id to the mean embedding of its segments.
  std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

  // Joins turns of one speaker whose gap is at most gapThreshold (overlapping ones too).
  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
  // Drops turns shorter than the minimum segment length; removes overlaps when configured.
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

 private:
  OfflineDiarizerConfig config_;
  AppLogger logger_;
};

}  // namespace vornic
