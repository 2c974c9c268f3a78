/*
 * Groups embeddings by hierarchical merging. cluster() scales the vectors to unit length, has the
 * centroid linkage build the merge tree, and cuts that tree with assignmentsFromDendrogram() at
 * the distance convertThresholdToDistance() derives from the cosine threshold. remapClusterIds()
 * then renumbers the labels, because the cut numbers them in the order it walks the tree. Scaling
 * has to come first, since the conversion holds only for unit vectors.
 */
#include "vornic/diarizer/offline/ahc_clustering.h"

#include <cmath>
#include <limits>
#include <map>

#include "vornic/diarizer/offline/centroid_linkage.h"
#include "vornic/diarizer/offline/shortest_text.h"

namespace vornic {

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                        double threshold) const {
  const size_t n = embeddingFeatures.size();
  if (n == 0) return {};
  const size_t dim = embeddingFeatures[0].size();
  if (dim == 0) return std::vector<int>(n, 0);
  if (n == 1) return {0};

  // Without a linkage there is no evidence of several speakers: one cluster, not one per
  // embedding, which would ask every later stage for as many speakers as embeddings.
  const std::vector<int> oneCluster(n, 0);

  std::vector<double> flat(n * dim, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const auto& v = embeddingFeatures[i];
    if (v.size() != dim) {
      logger_.error("Embedding " + std::to_string(i) + " has " + std::to_string(v.size()) + " values, expected " +
                    std::to_string(dim) + "; all embeddings form one cluster");
      return oneCluster;
    }
    double squared = 0;
    for (double x : v) squared += x * x;
    // A zero vector stays at the origin.
    const double scale = squared > 0 ? 1.0 / std::sqrt(squared) : 0.0;
    // NaN and infinite inputs both end up as NaN here (an infinity gives scale 0, and infinity
    // times 0 is NaN), so the linkage reports a failure and the single-cluster fallback applies.
    for (size_t d = 0; d < dim; ++d) flat[i * dim + d] = v[d] * scale;
  }

  std::vector<double> linkage(4 * n - 4, 0.0);
  const int32_t status = fastcluster_compute_centroid_linkage(flat.data(), n, dim, linkage.data(), linkage.size());
  if (status != 0) {
    logger_.error("fastcluster failed with status " + std::to_string(status));
    return oneCluster;
  }
  return remapClusterIds(
      assignmentsFromDendrogram(linkage, static_cast<int>(n), convertThresholdToDistance(threshold)));
}

double AHCClustering::convertThresholdToDistance(double t) const {
  if (std::isnan(t)) return std::numeric_limits<double>::infinity();
  if (std::fabs(t) > 1)
    logger_.debug("Clustering threshold " + shortestText(t) + " outside cosine range; clamping to [-1, 1]");
  // The squared distance of two unit vectors is 2 - 2t: t = 0.5 gives distance 1, t = -1 gives 2.
  // From t = 1 upwards the distance is 0, so only merges at height 0 pass the cut.
  const double squared = t < 1 ? 2 - 2 * std::max(t, -1.0) : 0.0;
  return std::sqrt(std::max(squared, 0.0));
}

std::vector<int> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage, int count,
                                                          double distanceThreshold) {
  if (count < 1) return {};
  if (count == 1) return {0};
  const int n = count;
  if (linkage.size() < static_cast<size_t>(4 * (n - 1))) {
    std::vector<int> own(n);
    for (int i = 0; i < n; ++i) own[i] = i;
    return own;
  }
  std::vector<int> left(n - 1), right(n - 1);
  std::vector<double> height(n - 1);
  for (int k = 0; k < n - 1; ++k) {
    left[k] = static_cast<int>(linkage[4 * k]);
    right[k] = static_cast<int>(linkage[4 * k + 1]);
    height[k] = linkage[4 * k + 2];
  }
  // Children must be earlier ids; anything else cannot come from the linkage and is not followed.
  auto validChild = [&](int child, int parent) { return child >= 0 && child < parent; };

  std::vector<int> labels(n, -1);
  int next = 0;
  // The root is the id of the last merge: with n = 3 the leaves are 0 to 2, row 0 makes 3 and row
  // 1 makes 4 = 2n - 2.
  std::vector<int> stack{2 * n - 2};
  std::vector<int> subtree;
  while (!stack.empty()) {
    const int id = stack.back();
    stack.pop_back();
    if (id < n) {
      if (labels[id] < 0) labels[id] = next++;
      continue;
    }
    const int k = id - n;
    // Centroid heights can fall towards the root, so the highest node within the threshold takes
    // its whole subtree without looking at the heights inside. Three points at mutual distance 1
    // merge at 1 and then at about 0.87; a threshold of 0.9 puts all three in one cluster, though
    // the inner merge lies above it.
    if (height[k] <= distanceThreshold) {
      const int label = next++;
      subtree.assign(1, id);
      while (!subtree.empty()) {
        const int node = subtree.back();
        subtree.pop_back();
        if (node < n) {
          labels[node] = label;
        } else {
          for (int child : {left[node - n], right[node - n]})
            if (validChild(child, node)) subtree.push_back(child);
        }
      }
    } else {
      // Left pushed first, so the right subtree is handled first.
      if (validChild(left[k], id)) stack.push_back(left[k]);
      if (validChild(right[k], id)) stack.push_back(right[k]);
    }
  }
  // Leaves that a dropped child made unreachable each get a label of their own, so no -1 is
  // returned.
  for (int i = 0; i < n; ++i)
    if (labels[i] < 0) labels[i] = next++;
  return labels;
}

std::vector<int> AHCClustering::remapClusterIds(const std::vector<int>& labels) {
  std::map<int, int> renumbered;
  std::vector<int> out;
  out.reserve(labels.size());
  for (int label : labels) {
    // The map's size is read before the insertion, so a new label gets the next free number: {5,
    // 2, 5, 0} becomes {0, 1, 0, 2}.
    auto [it, inserted] = renumbered.try_emplace(label, static_cast<int>(renumbered.size()));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace vornic
