#pragma once
// Projects 256-value speaker embeddings into the 128-value PLDA space through the "PldaRho"
// model, at most 32 per call, and carries the PLDA psi vector for VBx.
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/ml/ane_memory.h"
#include "vornic/ml/model.h"

namespace vornic {

class PLDATransform {
 public:
  static constexpr int64_t embeddingDimension = 256;
  static constexpr int64_t rhoDimension = 128;
  static constexpr int64_t maxBatchSize = 32;

  PLDATransform(std::shared_ptr<Model> pldaRhoModel, std::vector<double> psi);

  // One 128-value row per embedding, in input order; an empty list makes no model call.
  // Throws OfflineDiarizationError for an embedding of another length than 256 (before any
  // call), OfflineCancellationError when the token asks to stop (checked before each batch).
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stop = {}) const;
  std::vector<double> transform(const std::vector<float>& embedding) const;

  // Cosine similarity of two 128-value rows; 0 for other lengths or a zero row.
  double score(const std::vector<double>& a, const std::vector<double>& b) const;

  // Model calls take this lock when set (stages that share one inference thread budget).
  void setInferenceLock(std::shared_ptr<std::mutex> lock) { inferenceLock_ = std::move(lock); }

  const std::vector<double>& phiParameters() const { return psi_; }
  const std::vector<double>& psi() const { return psi_; }
  const std::shared_ptr<Model>& pldaRhoModel() const { return model_; }

 private:
  std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings, size_t begin,
                                                  size_t end) const;
  std::vector<std::vector<double>> transformAll(const std::vector<std::vector<float>>& embeddings,
                                                std::stop_token stop, const ExitRule::ModelWork& work) const;
  void performWarmup() const;

  std::shared_ptr<Model> model_;
  std::vector<double> psi_;
  // Shared by copies, as the warm-up array is pooled.
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_{"OfflinePLDA"};
  std::shared_ptr<std::mutex> inferenceLock_;
};

}  // namespace vornic
