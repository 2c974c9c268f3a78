#pragma once
// Agglomerative warm start of the offline clustering: unit-length embeddings, a centroid-linkage
// dendrogram, cut at the distance that matches a cosine-similarity threshold.
#include <vector>

#include "vornic/core/app_logger.h"

namespace vornic {

class AHCClustering {
 public:
  explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC")) : logger_(std::move(logger)) {}

  // One label per embedding, numbered by first appearance. A failed linkage (a non-finite
  // value, embeddings of unequal length) puts every embedding in one cluster.
  std::vector<int> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

  // Euclidean distance between unit vectors of cosine similarity t (clamped to [-1, 1]); NaN
  // gives +infinity, so everything joins.
  double convertThresholdToDistance(double threshold) const;

  // Cuts the 4 × (count - 1) linkage matrix from the root down: a merge at or below the
  // threshold becomes one cluster.
  static std::vector<int> assignmentsFromDendrogram(const std::vector<double>& linkage, int count,
                                                    double distanceThreshold);
  // Renumbers labels by first appearance.
  static std::vector<int> remapClusterIds(const std::vector<int>& labels);

 private:
  AppLogger logger_;
};

}  // namespace vornic
