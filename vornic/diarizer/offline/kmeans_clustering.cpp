/*
 * Settles how many speakers are allowed and splits embeddings into a given number of clusters.
 * resolve() turns optional wishes into bounds that fit the number of embeddings.
 * clusterWithCentroids() normalizes the embeddings, picks starting centroids by a shuffle, then
 * alternates between assigning labels and averaging until the labels stop changing or the
 * iterations run out. One generator serves both the shuffle and the restarts of empty clusters, so
 * a fixed seed repeats a run only while the order of the draws stays the same.
 */
#include "vornic/diarizer/offline/kmeans_clustering.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "vornic/core/app_logger.h"

namespace vornic {

SpeakerCountConstraints SpeakerCountConstraints::resolve(int numEmbeddings, std::optional<int> numSpeakers,
                                                         std::optional<int> minSpeakers,
                                                         std::optional<int> maxSpeakers) {
  // Never destroyed: work that exit waits for may still log while exit destroys static objects.
  static const AppLogger& logger = *new AppLogger("SpeakerCountConstraints");
  const int n = numEmbeddings;
  // An exact count overrides both bounds, even when those are given too.
  int lo = numSpeakers ? *numSpeakers : minSpeakers.value_or(1);
  int hi = numSpeakers ? *numSpeakers : maxSpeakers.value_or(n);
  // The lower limit of 1 is applied last, so zero embeddings still give the bounds 1 to 1 rather
  // than 0.
  lo = std::max(std::min(lo, n), 1);
  hi = std::max(std::min(hi, n), 1);
  if (lo > hi) {
    logger.warning("minSpeakers (" + std::to_string(lo) + ") > maxSpeakers (" + std::to_string(hi) +
                   "); clamping minSpeakers to " + std::to_string(hi));
    lo = hi;
  }
  SpeakerCountConstraints out;
  out.minSpeakers = lo;
  out.maxSpeakers = hi;
  // Bounds can also coincide through clamping: with 10 embeddings, a minimum of 5 and a maximum of
  // 3 end as exactly 3.
  if (lo == hi) out.numSpeakers = lo;
  logger.debug("Resolved constraints: numSpeakers=" + (out.numSpeakers ? std::to_string(*out.numSpeakers) : "nil") +
               ", min=" + std::to_string(lo) + ", max=" + std::to_string(hi));
  return out;
}

namespace KMeansClustering {

// The high word of draw × bound is the result, which rests on the draw's high bits; the low bits
// of such a generator are its weakest. Some results would come up once too often, so draws whose
// low word is below 2^64 mod bound are repeated. For bound 3 that remainder is 1, so only a low
// word of 0 is rejected.
uint64_t SeededRNG::uniform(uint64_t bound) {
  unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
  auto low = static_cast<uint64_t>(product);
  // The remainder is always below bound, so a low word of at least bound is accepted without the
  // costly division.
  if (low < bound) {
    const uint64_t t = (0 - bound) % bound;
    while (low < t) {
      product = static_cast<unsigned __int128>(next()) * bound;
      low = static_cast<uint64_t>(product);
    }
  }
  return static_cast<uint64_t>(product >> 64);
}

void shuffle(std::vector<int>& values, SeededRNG& rng) {
  const size_t c = values.size();
  if (c < 2) return;
  // The last position has nothing left to swap with. A draw of 0 keeps the value in place but
  // still advances the generator.
  for (size_t i = 0; i + 1 < c; ++i) {
    const auto r = static_cast<size_t>(rng.uniform(c - i));
    if (r != 0) std::swap(values[i], values[i + r]);
  }
}

namespace {

const AppLogger& logger() {
  // Never destroyed: work that exit waits for may still log while exit destroys static objects.
  static const auto* instance = new AppLogger("KMeansClustering");
  return *instance;
}

// Labels each embedding with its nearest centroid by squared distance. On a tie the lower index
// wins, and an embedding with no comparable centroid gets 0.
std::vector<int> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                   const std::vector<std::vector<double>>& centroids) {
  std::vector<int> labels(embeddings.size(), 0);
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    double best = std::numeric_limits<double>::infinity();
    int bestIndex = 0;
    for (size_t c = 0; c < centroids.size(); ++c) {
      if (centroids[c].size() != e.size()) continue;  // infinitely far
      double d = 0;
      for (size_t k = 0; k < e.size(); ++k) {
        const double diff = e[k] - centroids[c][k];
        d += diff * diff;
      }
      if (d < best) {
        best = d;
        bestIndex = static_cast<int>(c);
      }
    }
    labels[i] = bestIndex;
  }
  return labels;
}

// Each new centroid is the plain mean of its members and is not scaled back to unit length. The
// dimension checks keep embeddings of differing length from being read or written out of range.
std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                 const std::vector<int>& assignments, int k, size_t dimension,
                                                 SeededRNG& rng) {
  std::vector<std::vector<double>> sums(k, std::vector<double>(dimension, 0.0));
  std::vector<int> counts(k, 0);
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const int c = assignments[i];
    if (c < 0 || c >= k) continue;
    for (size_t d = 0; d < dimension && d < embeddings[i].size(); ++d) sums[c][d] += embeddings[i][d];
    ++counts[c];
  }
  for (int c = 0; c < k; ++c) {
    if (counts[c] > 0) {
      const double scale = 1.0 / counts[c];
      for (double& v : sums[c]) v *= scale;
    } else {
      // An empty cluster restarts at a random embedding.
      sums[c] = embeddings[rng.uniform(embeddings.size())];
    }
  }
  return sums;
}

uint64_t systemSeed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int numClusters, int maxIterations,
                            std::optional<uint64_t> seed) {
  const int count = static_cast<int>(embeddings.size());
  if (count == 0) return {};
  const int k = std::min(count, numClusters);
  if (embeddings[0].empty() || k <= 0) return {std::vector<int>(count, 0), {}};
  // With at least as many clusters as embeddings, each one stands alone, and the centroids are the
  // embeddings as passed in, not normalized.
  if (numClusters >= count) {
    Result own;
    for (int i = 0; i < count; ++i) own.clusters.push_back(i);
    own.centroids = embeddings;
    return own;
  }

  SeededRNG rng(seed ? *seed : systemSeed());
  const size_t dimension = embeddings[0].size();

  std::vector<std::vector<double>> normalized = embeddings;
  for (auto& e : normalized) {
    double squared = 0;
    for (double x : e) squared += x * x;
    const double norm = std::sqrt(squared);
    // Vectors of almost no length stay as they are, since dividing by such a norm would blow up
    // noise or divide by zero.
    if (norm > 1e-10)
      for (double& x : e) x *= 1.0 / norm;
  }

  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = i;
  shuffle(order, rng);
  std::vector<std::vector<double>> centroids;
  centroids.reserve(k);
  // The shuffled indices are distinct, so no embedding seeds two centroids, though equal
  // embeddings may still give equal ones.
  for (int i = 0; i < k; ++i) centroids.push_back(normalized[order[i]]);

  std::vector<int> previous(count, 0);
  if (maxIterations <= 0) return {previous, centroids};
  for (int i = 0;; ++i) {
    std::vector<int> labels = assignToCentroids(normalized, centroids);
    if (labels == previous) return {labels, centroids};
    centroids = updateCentroids(normalized, labels, k, dimension, rng);
    if (i >= 81) logger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
    // At the limit the centroids are already averaged from these labels, but the labels have not
    // been assigned again to the moved centroids.
    if (i + 1 >= maxIterations) return {labels, centroids};
    previous = std::move(labels);
  }
}

}  // namespace KMeansClustering
}  // namespace vornic
