/*
 * Checks the iterative refinement of speaker clusters against stored reference numbers, then its
 * limits, its fallbacks and the enforcement of speaker counts. A warm start of one label per
 * embedding goes into refine, which returns soft assignments (gamma), cluster weights (pi), one
 * ELBO per iteration and hard labels. refineWithConstraints does the same and then compares the
 * surviving clusters with the bounds, re-clustering with k-means if they fall outside. The k-means
 * tests fix the seed, because repeatable labels depend on it.
 */
#include "vornic/diarizer/offline/vbx_clustering.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/diarizer/offline/clustering_reference.h"
#include "tests/support/log_recorder.h"

namespace vornic {
namespace {

// Cuts a flat row-major array into rows. The width must be positive and divide the size: the loop
// advances by width, and a short last row would read past the end. Six values with width 2 give 3
// rows.
std::vector<std::vector<double>> rows(const std::vector<double>& flat, int width) {
  std::vector<std::vector<double>> out;
  for (size_t i = 0; i < flat.size(); i += width) out.emplace_back(flat.begin() + i, flat.begin() + i + width);
  return out;
}

OfflineDiarizerConfig configWith(double Fa, double Fb, int maxIterations, double epsilon) {
  OfflineDiarizerConfig config;
  config.Fa() = Fa;
  config.Fb() = Fb;
  config.maxVBxIterations() = maxIterations;
  config.convergenceTolerance() = epsilon;
  return config;
}

TEST(VBxClusteringTest, MatchesNumPyReference) {
  for (const auto& ref : testing::kVBxReferences) {
    SCOPED_TRACE(ref.name);
    VBxClustering vbx(configWith(ref.Fa, ref.Fb, ref.maxIterations, ref.epsilon), ref.phi);
    const VBxOutput out = vbx.refine(rows(ref.features, ref.dimension), ref.initialLabels);
    ASSERT_EQ(out.numClusters, ref.speakers);
    ASSERT_EQ(out.elbos.size(), ref.elbos.size()) << "iteration count";
    // The tolerance scales with the reference value, since ELBOs can be large. The loop after this
    // one separately requires that the bound does not fall between iterations, apart from
    // rounding.
    for (size_t i = 0; i < ref.elbos.size(); ++i) EXPECT_NEAR(out.elbos[i], ref.elbos[i], 1e-8 * std::fabs(ref.elbos[i]));
    for (size_t i = 1; i < out.elbos.size(); ++i) EXPECT_GE(out.elbos[i], out.elbos[i - 1] - 1e-9) << "ELBO fell";
    ASSERT_EQ(out.pi.size(), ref.pi.size());
    for (size_t s = 0; s < ref.pi.size(); ++s) EXPECT_NEAR(out.pi[s], ref.pi[s], 1e-9);
    ASSERT_EQ(out.gamma.size(), static_cast<size_t>(ref.frames));
    for (int t = 0; t < ref.frames; ++t) {
      int best = 0;
      for (int s = 0; s < ref.speakers; ++s) {
        EXPECT_NEAR(out.gamma[t][s], ref.gamma[t * ref.speakers + s], 1e-9);
        // The strict comparison keeps the lower speaker on a tie, and the hard labels are expected
        // to follow the same rule.
        if (ref.gamma[t * ref.speakers + s] > ref.gamma[t * ref.speakers + best]) best = s;
      }
      EXPECT_EQ(out.hardClusters[0][t], best);
    }
    EXPECT_FALSE(out.wasAdjusted);
    EXPECT_TRUE(out.centroids.empty());
  }
}

TEST(VBxClusteringTest, OneSpeakerAndWarmStartSmoothing) {
  VBxClustering vbx(OfflineDiarizerConfig{}, {1.0, 1.0});
  const VBxOutput one = vbx.refine({{0.3, -0.2}}, {0});
  EXPECT_EQ(one.gamma, (std::vector<std::vector<double>>{{1.0}}));
  EXPECT_EQ(one.pi, (std::vector<double>{1.0}));
  EXPECT_EQ(one.hardClusters, (std::vector<std::vector<int>>{{0}}));
  EXPECT_EQ(one.numClusters, 1);

  // With zero iterations the smoothed warm start comes back unchanged.
  const auto start = VBxClustering::runVBx({1, 0, 0, 1, 1, 1}, 3, 2, {1, 1}, {1, 0, 1, 0, 0, 1}, 2, 0, 1e-4, 0.07,
                                           0.8, 7.0);
  const double e7 = std::exp(7.0);
  EXPECT_NEAR(start.gamma[0], e7 / (e7 + 1), 1e-15);
  EXPECT_NEAR(start.gamma[1], 1 / (e7 + 1), 1e-15);
  EXPECT_NEAR(start.gamma[3], 1 / (e7 + 1), 1e-15);
  EXPECT_NEAR(start.gamma[5], e7 / (e7 + 1), 1e-15);
  EXPECT_TRUE(start.elbos.empty());
}

TEST(VBxClusteringTest, IterationLimitsAndDegenerateInput) {
  const std::vector<std::vector<double>> features{{1, 0}, {0.9, 0.1}, {-1, 0.2}, {-0.8, 0}};
  VBxClustering once(configWith(0.07, 0.8, 1, 1e-4), {1, 1});
  // An iteration adds one ELBO, so the length of the list tells how many iterations ran.
  EXPECT_EQ(once.refine(features, {0, 0, 1, 1}).elbos.size(), 1u);
  // A strict less-than: a zero tolerance never stops early.
  auto exhaustive = configWith(0.07, 0.8, 7, 1e-4);
  exhaustive.convergenceTolerance() = 0;
  EXPECT_EQ(VBxClustering(exhaustive, {1, 1}).refine(features, {0, 0, 1, 1}).elbos.size(), 7u);

  testing::LogRecorder log;
  // An all-zero phi is floored and stays finite; a psi of the wrong length becomes ones.
  const VBxOutput floored = VBxClustering(OfflineDiarizerConfig{}, {0, 0}).refine(features, {0, 0, 1, 1});
  for (double elbo : floored.elbos) EXPECT_TRUE(std::isfinite(elbo));
  const VBxOutput identity = VBxClustering(OfflineDiarizerConfig{}, {1, 1, 1}).refine(features, {0, 0, 1, 1});
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "PLDA psi dimension (3) mismatches rho dimension (2)"));
  // Exact equality is intended: once the wrong-length psi is replaced by ones, both runs do the
  // same arithmetic on the same input.
  EXPECT_EQ(identity.pi, VBxClustering(OfflineDiarizerConfig{}, {1, 1}).refine(features, {0, 0, 1, 1}).pi);

  const VBxOutput empty = VBxClustering(OfflineDiarizerConfig{}, {}).refine({}, {});
  EXPECT_EQ(empty.numClusters, 0);
  EXPECT_TRUE(empty.gamma.empty());
  EXPECT_EQ(VBxClustering(OfflineDiarizerConfig{}, {}).refine({{}, {}}, {0, 1}).numClusters, 0);
  EXPECT_TRUE(log.contains(AppLogger::Level::error, "VBx received empty feature vectors"));

  // NaN features and ragged rows fall back to the warm start; nothing throws.
  const VBxOutput nan = VBxClustering(OfflineDiarizerConfig{}, {1, 1}).refine({{NAN, 0}, {1, 0}}, {0, 1});
  EXPECT_EQ(nan.gamma.size(), 2u);
  // The second row has one value where two are needed, so the matrix cannot be built. The result
  // is then the start labels with equal weights of 1/2 and no ELBOs, and the cause goes to the
  // log.
  const VBxOutput ragged = VBxClustering(OfflineDiarizerConfig{}, {1, 1}).refine({{1, 0}, {1}}, {0, 1});
  EXPECT_EQ(ragged.hardClusters, (std::vector<std::vector<int>>{{0, 1}}));
  EXPECT_EQ(ragged.pi, (std::vector<double>{0.5, 0.5}));
  EXPECT_TRUE(ragged.elbos.empty());
  EXPECT_TRUE(log.contains(AppLogger::Level::error, "VBx failed to prepare BLAS arguments: "));
}

TEST(VBxClusteringTest, SpeakerBoundsReclusterWithKMeans) {
  // Two tight groups of unit vectors; warm starts of 1, 3 and 5 clusters.
  std::vector<std::vector<double>> embeddings;
  for (int i = 0; i < 5; ++i) embeddings.push_back({1, 0.01 * i, 0});
  for (int i = 0; i < 5; ++i) embeddings.push_back({0, 0.01 * i, 1});
  auto config = OfflineDiarizerConfig{};
  config.clustering.kMeansSeed = 7;
  VBxClustering vbx(config, {1, 1, 1});
  // Ten embeddings, no exact count, at least 2 and at most 4 speakers. The three starts below
  // therefore fall under, over and inside the range.
  const auto bounds = SpeakerCountConstraints::resolve(10, std::nullopt, 2, 4);

  const VBxOutput up = vbx.refineWithConstraints(embeddings, embeddings, std::vector<int>(10, 0), bounds);
  EXPECT_TRUE(up.wasAdjusted);
  EXPECT_EQ(up.originalClusterCount, 1);
  EXPECT_EQ(up.numClusters, 2);
  EXPECT_EQ(up.centroids.size(), 2u);
  const auto& labels = up.hardClusters[0];
  // Compares labels within and between the groups rather than with fixed numbers, because k-means
  // may number its clusters either way round.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(labels[i], labels[0]);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(labels[i], labels[5]);
  EXPECT_NE(labels[0], labels[5]);
  // The same seed gives the same result.
  EXPECT_EQ(vbx.refineWithConstraints(embeddings, embeddings, std::vector<int>(10, 0), bounds).hardClusters,
            up.hardClusters);

  const VBxOutput down =
      vbx.refineWithConstraints(embeddings, embeddings, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4}, bounds);
  // Five clusters are over the maximum, so re-clustering goes to the nearest bound, 4, just as the
  // single cluster above was raised to the minimum of 2.
  EXPECT_EQ(down.originalClusterCount, 5);
  EXPECT_EQ(down.numClusters, 4);

  const VBxOutput inside = vbx.refineWithConstraints(embeddings, embeddings, {0, 0, 1, 1, 1, 2, 2, 2, 2, 2}, bounds);
  EXPECT_FALSE(inside.wasAdjusted);
  EXPECT_TRUE(inside.centroids.empty());
  EXPECT_EQ(inside.numClusters, 3);
  EXPECT_FALSE(vbx.refineWithConstraints(embeddings, embeddings, std::vector<int>(10, 0), std::nullopt).wasAdjusted);
}

// Before: the bounds were compared with the warm start's cluster count, so a start that split
// one of two voices passed a request for 3 although VBx emptied one of its clusters.
TEST(VBxClusteringTest, BoundsCountTheClustersThatSurviveVBx) {
  // Two voices, far apart at this scale; the warm start splits the first in halves.
  std::vector<std::vector<double>> embeddings;
  for (int i = 0; i < 6; ++i) embeddings.push_back({30, 0.3 * i, 0});
  for (int i = 0; i < 6; ++i) embeddings.push_back({0, 0.3 * i, 30});
  auto config = OfflineDiarizerConfig{};
  config.clustering.kMeansSeed = 7;
  VBxClustering vbx(config, {1, 1, 1});
  const std::vector<int> split{0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2};
  const VBxOutput plain = vbx.refine(embeddings, split);
  // numClusters still counts the emptied cluster, so survivors have to be counted by weight. Both
  // assertions are preconditions: without 3 clusters of which 2 survive, the calls below would not
  // tell the two ways of counting apart.
  ASSERT_EQ(plain.numClusters, 3);
  int surviving = 0;
  for (double weight : plain.pi) surviving += weight > 1e-7;
  ASSERT_EQ(surviving, 2);

  testing::LogRecorder log;
  const VBxOutput three =
      vbx.refineWithConstraints(embeddings, embeddings, split, SpeakerCountConstraints::resolve(12, 3, {}, {}));
  // An exact request for 3 becomes the range [3, 3]. The 2 survivors fall below it, although the
  // warm start had 3 labels.
  EXPECT_TRUE(three.wasAdjusted);
  EXPECT_EQ(three.originalClusterCount, 2);
  EXPECT_EQ(three.numClusters, 3);
  EXPECT_EQ(three.centroids.size(), 3u);
  EXPECT_TRUE(log.contains(AppLogger::Level::info, "Speaker count 2 outside bounds [3, 3]; re-clustering to 3"));
  // Two surviving clusters are what a request for 2 asks: VBx's result stands.
  const VBxOutput two =
      vbx.refineWithConstraints(embeddings, embeddings, split, SpeakerCountConstraints::resolve(12, 2, {}, {}));
  EXPECT_FALSE(two.wasAdjusted);
  EXPECT_EQ(two.hardClusters, plain.hardClusters);
}

}  // namespace
}  // namespace vornic
