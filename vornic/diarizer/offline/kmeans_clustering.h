#pragma once
// Speaker-count bounds and the K-means that enforces them.
#include <cstdint>
#include <optional>
#include <vector>

namespace vornic {

struct SpeakerCountConstraints {
  std::optional<int> numSpeakers;  // present only when the bounds coincide
  int minSpeakers = 1;
  int maxSpeakers = 1;

  // Consistent bounds within [1, numEmbeddings]; a minimum above the maximum is lowered to it.
  static SpeakerCountConstraints resolve(int numEmbeddings, std::optional<int> numSpeakers = std::nullopt,
                                         std::optional<int> minSpeakers = std::nullopt,
                                         std::optional<int> maxSpeakers = std::nullopt);
  bool operator==(const SpeakerCountConstraints&) const = default;
};

namespace KMeansClustering {

struct Result {
  std::vector<int> clusters;
  std::vector<std::vector<double>> centroids;
};

// Knuth's MMIX linear congruential generator; each draw returns the new state.
class SeededRNG {
 public:
  explicit SeededRNG(uint64_t state) : state_(state) {}
  uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
  }
  // Uniform in [0, bound) by multiply-high with rejection; bound must be above 0.
  uint64_t uniform(uint64_t bound);

 private:
  uint64_t state_;
};

// Shuffles in place: for each position i, swaps it with i + a uniform draw below count - i.
void shuffle(std::vector<int>& values, SeededRNG& rng);

// K-means on unit-length embeddings with centroids seeded from a shuffle. Without a seed the
// generator starts from the system's random source.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int numClusters,
                            int maxIterations = 100, std::optional<uint64_t> seed = std::nullopt);

}  // namespace KMeansClustering
}  // namespace vornic
