// AHC warm start plus VBx on one hour of audio: 1,800 windows with three local speakers each,
// 5,400 embeddings of 256 values and their 128-value projections, on one core. Prints the time
// of each stage. Usage: bench_offline_clustering [embeddings]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "vornic/diarizer/offline/ahc_clustering.h"
#include "vornic/diarizer/offline/vbx_clustering.h"

using namespace vornic;

namespace {

// Speakers as random directions; each embedding one of them plus noise.
std::vector<std::vector<double>> makeEmbeddings(int count, int dimension, int speakers, double noise,
                                                std::vector<int>& truth, std::mt19937& rng) {
  std::normal_distribution<double> normal(0, 1);
  std::vector<std::vector<double>> centres(speakers, std::vector<double>(dimension));
  for (auto& c : centres)
    for (double& x : c) x = normal(rng);
  std::vector<std::vector<double>> out(count, std::vector<double>(dimension));
  truth.resize(count);
  for (int i = 0; i < count; ++i) {
    truth[i] = static_cast<int>(rng() % speakers);
    for (int d = 0; d < dimension; ++d) out[i][d] = centres[truth[i]][d] + noise * normal(rng);
  }
  return out;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5400;
  std::mt19937 rng(1);
  std::vector<int> truth;
  const auto embeddings = makeEmbeddings(count, 256, 4, 0.9, truth, rng);
  // The projections: a fixed random 256 → 128 map of the embeddings.
  std::normal_distribution<double> normal(0, 1.0 / 16);
  std::vector<std::vector<double>> projection(128, std::vector<double>(256));
  for (auto& row : projection)
    for (double& x : row) x = normal(rng);
  std::vector<std::vector<double>> rho(count, std::vector<double>(128, 0.0));
  for (int i = 0; i < count; ++i)
    for (int r = 0; r < 128; ++r)
      for (int d = 0; d < 256; ++d) rho[i][r] += projection[r][d] * embeddings[i][d];
  std::vector<double> psi(128);
  for (int d = 0; d < 128; ++d) psi[d] = 0.5 + 4.0 * d / 128;

  OfflineDiarizerConfig config;
  auto start = std::chrono::steady_clock::now();
  const auto labels = AHCClustering().cluster(embeddings, config.clustering.threshold);
  const double ahc = seconds(start);
  start = std::chrono::steady_clock::now();
  const auto out = VBxClustering(config, psi).refine(rho, labels);
  const double vbx = seconds(start);

  std::printf("embeddings=%d ahc_s=%.3f vbx_s=%.3f total_s=%.3f (target < 5 s on one core)\n", count, ahc, vbx,
              ahc + vbx);
  std::printf("ahc_clusters=%d vbx_iterations=%zu\n", out.numClusters, out.elbos.size());
  return 0;
}
