/*
 * Checks centroid linkage and the clustering built on it, first stage by stage and then as a
 * whole. The linkage call fills one row of four numbers per merge: the two cluster ids, their
 * distance and the size of the result. Clustering turns a cosine threshold into a distance, cuts
 * the merges there and numbers the clusters by first appearance. A linkage that fails is logged
 * and puts all embeddings into one cluster.
 */
#include "vornic/diarizer/offline/ahc_clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/diarizer/offline/clustering_reference.h"
#include "tests/support/log_recorder.h"
#include "vornic/diarizer/offline/centroid_linkage.h"

namespace vornic {
namespace {

// Needs at least one point, since it reads `points[0]` and sizes the output as 4 x (n - 1). The -1
// filling makes values that were not written stand out.
std::vector<double> linkageOf(const std::vector<std::vector<double>>& points) {
  const size_t n = points.size(), dim = points[0].size();
  std::vector<double> flat;
  for (const auto& p : points) flat.insert(flat.end(), p.begin(), p.end());
  std::vector<double> out(4 * n - 4, -1);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(flat.data(), n, dim, out.data(), out.size()), 0);
  return out;
}

TEST(CentroidLinkageTest, MatchesSciPyRowByRow) {
  for (const auto& ref : testing::kLinkageReferences) {
    SCOPED_TRACE(ref.name);
    std::vector<double> out(4 * ref.n - 4, -1);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(ref.data.data(), ref.n, ref.dim, out.data(), out.size()), 0);
    // Ids and sizes are whole numbers and must match exactly. Only the distance gets a tolerance.
    for (int k = 0; k < ref.n - 1; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(out[4 * k], ref.linkage[4 * k]);
      EXPECT_EQ(out[4 * k + 1], ref.linkage[4 * k + 1]);
      EXPECT_NEAR(out[4 * k + 2], ref.linkage[4 * k + 2], 1e-12);
      EXPECT_EQ(out[4 * k + 3], ref.linkage[4 * k + 3]);
    }
  }
}

TEST(CentroidLinkageTest, IdenticalPointsAndTheOrigin) {
  // Points are 0 to 2, so the first merge creates cluster 3. The second row joins 2 with 3,
  // smaller id first, at distance 0 and size 3.
  const std::vector<double> identical = linkageOf({{1, 0}, {1, 0}, {1, 0}});
  // Points are 0 to 2, so the first merge creates cluster 3. The second row joins 2 with 3,
  // smaller id first, at distance 0 and size 3.
  EXPECT_EQ(identical, (std::vector<double>{0, 1, 0, 2, 2, 3, 0, 3}));
  // A zero vector sits at distance 1 from every unit vector.
  const std::vector<double> origin = linkageOf({{0, 1}, {0, 0}});
  EXPECT_EQ(origin, (std::vector<double>{0, 1, 1, 2}));
}

TEST(CentroidLinkageTest, StatusCodes) {
  std::vector<double> data{1, 0, 0, 1, 1, 1};
  std::vector<double> out(8, -1);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(nullptr, 3, 2, out.data(), 8), 1);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 2, nullptr, 8), 1);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 0, 0, out.data(), 0), 0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 0, out.data(), 8), 1);
  // The buffer is far too small for this count as well, yet the status is 2: the point count is
  // judged before the buffer size.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), size_t{1} << 31, 2, out.data(), 8), 2);
  // Three points need (3 - 1) x 4 = 8 values, so 7 is refused. One point needs no rows, and an
  // output size of 0 is enough.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 2, out.data(), 7), 3);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 1, 2, out.data(), 0), 0);
  EXPECT_EQ(out, std::vector<double>(8, -1)) << "nothing written";
  // A value that is not finite must be found before the first row is written, so the caller's
  // buffer stays as it was.
  data[3] = NAN;
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 2, out.data(), 8), 5);
  EXPECT_EQ(out, std::vector<double>(8, -1));
  data[3] = 1;
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 2, out.data(), 8), 0);
}

TEST(AHCClusteringTest, ThresholdCutsAtCosineDistance) {
  AHCClustering ahc;
  // The two vectors have cosine 0.9, so a threshold of 0.8 joins them and 0.95 keeps them apart.
  const double c = 0.9, s = std::sqrt(1 - c * c);
  const std::vector<std::vector<double>> pair{{1, 0}, {c * 3, s * 3}};  // lengths do not matter
  EXPECT_EQ(ahc.cluster(pair, 0.8), (std::vector<int>{0, 0}));
  EXPECT_EQ(ahc.cluster(pair, 0.95), (std::vector<int>{0, 1}));

  const std::vector<std::vector<double>> same{{0, 2}, {0, 2}, {0, 2}};
  // A threshold of 1.0 means distance 0, so identical embeddings join only because the cut
  // includes merges at exactly the limit.
  for (double t : {0.1, 0.9, 1.0}) EXPECT_EQ(ahc.cluster(same, t), (std::vector<int>{0, 0, 0})) << t;

  EXPECT_TRUE(ahc.cluster({}, 0.5).empty());
  EXPECT_EQ(ahc.cluster({{}, {}}, 0.5), (std::vector<int>{0, 0}));
  EXPECT_EQ(ahc.cluster({{1, 2}}, 0.5), (std::vector<int>{0}));
}

// Before: a failed linkage made every embedding its own cluster, so a recording whose
// embeddings were all broken asked VBx and the reconstruction for one speaker per embedding.
TEST(AHCClusteringTest, AFailedLinkageGivesOneCluster) {
  testing::LogRecorder log;
  AHCClustering ahc;
  // One bad embedding is enough: the two sound ones get label 0 along with it.
  EXPECT_EQ(ahc.cluster({{1, 0}, {NAN, 0}, {1, 0}}, 0.5), (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(log.contains(AppLogger::Level::error, "fastcluster failed with status 5"));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ahc.cluster({{NAN, 0}, {inf, 0}, {NAN, NAN}, {-inf, 1}}, 0.5), (std::vector<int>{0, 0, 0, 0}));
  // Embeddings of unequal length cannot form one matrix and take the same single-cluster result.
  EXPECT_EQ(ahc.cluster({{1, 0}, {1, 0, 0}}, 0.5), (std::vector<int>{0, 0}));
}

TEST(AHCClusteringTest, ThresholdToDistance) {
  testing::LogRecorder log;
  AHCClustering ahc;
  // For unit vectors the distance is sqrt(2 - 2t), giving 0, sqrt(2) and 2 for 1, 0 and -1.
  // Thresholds outside that range are clamped to its ends.
  EXPECT_EQ(ahc.convertThresholdToDistance(1), 0);
  EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(0), std::sqrt(2.0));
  EXPECT_EQ(ahc.convertThresholdToDistance(-1), 2);
  EXPECT_EQ(ahc.convertThresholdToDistance(-3), 2);
  EXPECT_EQ(ahc.convertThresholdToDistance(1.2), 0);
  EXPECT_TRUE(log.contains(AppLogger::Level::debug, "Clustering threshold 1.2 outside cosine range"));
  // NaN becomes an infinite distance, so nothing is cut and even opposite vectors share a cluster.
  EXPECT_EQ(ahc.convertThresholdToDistance(NAN), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ahc.cluster({{1, 0}, {0, 1}, {-1, 0}}, NAN), (std::vector<int>{0, 0, 0}));
}

TEST(AHCClusteringTest, CutAndRenumbering) {
  // Points 0 and 2 together at 0.1, then with 1 at 5.0, then with 3 at 9.0.
  const std::vector<double> linkage{0, 2, 0.1, 2, 1, 4, 5.0, 3, 3, 5, 9.0, 4};
  EXPECT_EQ(AHCClustering::remapClusterIds(AHCClustering::assignmentsFromDendrogram(linkage, 4, 1.0)),
            (std::vector<int>{0, 1, 0, 2}));
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 4, 9.0), (std::vector<int>{0, 0, 0, 0}));
  // With no merge at or below 0.0 each point stands alone. The labels match a walk from the last
  // merge downwards, second child first, so point 2 gets 0. This is why renumbering follows.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 4, 0.0), (std::vector<int>{1, 2, 0, 3}));
  EXPECT_EQ(AHCClustering::remapClusterIds({1, 0, 1, 2}), (std::vector<int>{0, 1, 0, 2}));
  EXPECT_TRUE(AHCClustering::assignmentsFromDendrogram({}, 0, 1).empty());
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({}, 1, 1), (std::vector<int>{0}));
}

}  // namespace
}  // namespace vornic
