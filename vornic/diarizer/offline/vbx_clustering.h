#pragma once
// Variational-Bayes refinement (VBx) of the agglomerative warm start over PLDA features, and
// K-means re-clustering when the speaker count leaves the caller's bounds.
#include <optional>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/diarizer/offline/kmeans_clustering.h"
#include "vornic/diarizer/offline/offline_diarizer_config.h"
#include "vornic/diarizer/offline/offline_types.h"

namespace vornic {

class VBxClustering {
 public:
  // A cluster whose prior is at or below this was emptied by VBx and gives no speaker.
  static constexpr double survivingClusterWeight = 1e-7;

  // psi: the PLDA between-speaker variances (phi); a psi of another length than the features
  // is replaced by ones.
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger = AppLogger("OfflineVBx"));

  // Never fails: bad sizes fall back to the warm start with uniform priors.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures, const std::vector<int>& initialClusters) const;

  // As refine; when the number of clusters that survive VBx (survivingClusterWeight) leaves the
  // bounds, K-means over the embeddings (seeded from the configuration's clustering.kMeansSeed
  // when set) decides the labels.
  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  const std::vector<int>& initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints) const;

  struct Iterations {
    std::vector<double> gamma;  // T × S, row-major
    std::vector<double> pi;
    std::vector<double> elbos;
  };
  // The VBx iterations on flat row-major T × D features and T × S initial responsibilities.
  // Throws ASRError.processingFailed when a size does not fit in 32 bits.
  static Iterations runVBx(const std::vector<double>& features, size_t frameCount, size_t dimension,
                           const std::vector<double>& phi, const std::vector<double>& initialGamma, size_t speakerCount,
                           int maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

  static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma, size_t frameCount,
                                                       size_t speakerCount);

 private:
  OfflineDiarizerConfig config_;
  std::vector<double> psi_;
  AppLogger logger_;
};

}  // namespace vornic
