/*
 * Checks how requested speaker counts are resolved and how k-means behaves, from its random
 * generator up to whole clusterings. The generator and shuffle come first because the initial
 * centroids depend on them: labels and centroids can match the stored references only if the same
 * seed gives the same start. The remaining cases cover inputs where ordinary clustering has little
 * or nothing to do.
 */
#include "vornic/diarizer/offline/kmeans_clustering.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/diarizer/offline/clustering_reference.h"
#include "tests/support/log_recorder.h"

namespace vornic {
namespace {

TEST(SpeakerCountConstraintsTest, Resolve) {
  using C = SpeakerCountConstraints;
  struct Case {
    int n;
    std::optional<int> exact, min, max;
    C expected;
  };
  // With 5 embeddings, a minimum of 4 and a maximum of 2, the minimum drops to 2; both bounds then
  // agree, so the exact count becomes 2 as well. Bounds of 0 and 20 for 10 embeddings are pulled
  // into 1 to 10.
  const std::vector<Case> cases = {
      {10, 3, std::nullopt, std::nullopt, {3, 3, 3}},
      {2, 3, std::nullopt, std::nullopt, {2, 2, 2}},
      {5, std::nullopt, 4, 2, {2, 2, 2}},
      {0, std::nullopt, std::nullopt, std::nullopt, {1, 1, 1}},
      {10, std::nullopt, std::nullopt, std::nullopt, {std::nullopt, 1, 10}},
      {10, std::nullopt, 0, 20, {std::nullopt, 1, 10}},
  };
  testing::LogRecorder log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(C::resolve(c.n, c.exact, c.min, c.max), c.expected);
  }
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"));
}

TEST(KMeansClusteringTest, GeneratorAndShuffle) {
  KMeansClustering::SeededRNG rng(0);
  // From seed 0 the multiplication contributes nothing, so the first value is the increment
  // itself. The second step relies on unsigned wraparound modulo 2^64.
  EXPECT_EQ(rng.next(), 1442695040888963407ULL);
  EXPECT_EQ(rng.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
  KMeansClustering::SeededRNG a(42), b(42);
  std::vector<int> x{0, 1, 2, 3, 4, 5, 6, 7}, y = x;
  KMeansClustering::shuffle(x, a);
  KMeansClustering::shuffle(y, b);
  EXPECT_EQ(x, y);
  // Sorting shows that the shuffle only permutes, without losing or repeating an element.
  std::vector<int> sorted = x;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (int i = 0; i < 1000; ++i) EXPECT_LT(a.uniform(3), 3u);
}

TEST(KMeansClusteringTest, MatchesScikitLearnLloyd) {
  for (const auto& ref : testing::kKMeansReferences) {
    SCOPED_TRACE(ref.name);
    std::vector<std::vector<double>> embeddings;
    for (int i = 0; i < ref.count; ++i)
      embeddings.emplace_back(ref.embeddings.begin() + i * ref.dimension,
                              ref.embeddings.begin() + (i + 1) * ref.dimension);
    const auto result = KMeansClustering::clusterWithCentroids(embeddings, ref.clusters, 100, ref.seed);
    // Labels are compared by number, so a correct grouping with its clusters numbered differently
    // also fails.
    EXPECT_EQ(result.clusters, ref.labels);
    // Stops here on a mismatch, since the loops below index the centroids.
    ASSERT_EQ(result.centroids.size(), static_cast<size_t>(ref.clusters));
    for (int c = 0; c < ref.clusters; ++c)
      for (int d = 0; d < ref.dimension; ++d)
        EXPECT_NEAR(result.centroids[c][d], ref.centroids[c * ref.dimension + d], 1e-12);
  }
}

TEST(KMeansClusteringTest, SmallInputs) {
  const std::vector<std::vector<double>> three{{3, 0}, {0, 2}, {1, 1}};
  // With as many clusters as points, each point keeps its own label and the centroids stay in
  // input order, unshuffled.
  const auto own = KMeansClustering::clusterWithCentroids(three, 3, 100, 1);
  EXPECT_EQ(own.clusters, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(own.centroids, three);
  EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2).clusters.empty());
  EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1).clusters, (std::vector<int>{0, 0}));
  // A request for zero clusters still labels each point, all with 0.
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(three, 0).clusters, (std::vector<int>{0, 0, 0}));
  // Without iterations the shuffled initial centroids come back with zero labels.
  const auto none = KMeansClustering::clusterWithCentroids(three, 2, 0, 5);
  EXPECT_EQ(none.clusters, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(none.centroids.size(), 2u);
  // NaN values do not hang the loop.
  const auto nan = KMeansClustering::clusterWithCentroids({{NAN, 1}, {1, 0}, {0, 1}, {1, 1}}, 2, 100, 3);
  EXPECT_EQ(nan.clusters.size(), 4u);
}

}  // namespace
}  // namespace vornic
