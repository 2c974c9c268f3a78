/*
 * Turns 256-value speaker embeddings into 128-value rows by running the PldaRho model over them in
 * batches, and compares two such rows by cosine. The public transform wraps the job in exit-aware
 * model work. Inside it the lengths are checked, one warm-up prediction is made, and slices of the
 * input go to the batch step, which fills a tensor, predicts and unpacks the result. Warm-up and
 * batches use the same model and, when one is set, the same lock. An error in a batch drops the
 * rows already gathered.
 */
#include "vornic/diarizer/offline/plda_transform.h"

#include <cmath>
#include <cstring>

#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/offline/offline_types.h"

namespace vornic {

PLDATransform::PLDATransform(std::shared_ptr<Model> pldaRhoModel, std::vector<double> psi)
    : model_(std::move(pldaRhoModel)), psi_(std::move(psi)), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// Makes one throwaway prediction on a single row of zeros and ignores its output. It runs at the
// start of each non-empty list transform, not once per object.
void PLDATransform::performWarmup() const {
  try {
    MultiArray array = memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" +
                                                             std::to_string(embeddingDimension),
                                                         {1, embeddingDimension}, MultiArrayDataType::Float32);
    resetArray(array, 0);
    prefetchToNeuralEngine(array);
    // With no mutex set, the gate is an empty unique_lock that owns nothing and the prediction
    // runs ungated.
    std::unique_lock gate = inferenceLock_ ? std::unique_lock(*inferenceLock_) : std::unique_lock<std::mutex>();
    model_->prediction(ZeroCopyDiarizerFeatureProvider({{"embedding", FeatureValue(array)}}));
  } catch (const std::exception& e) {
    // A failed warm-up does not end the transform: the real batches follow, and their errors do
    // reach the caller.
    logger_.debug(std::string("PLDA warmup skipped due to error: ") + e.what());
  }
}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
  // The work object is passed down so that transformAll can call step before each batch; once the
  // process is exiting, the work fails through throwOfflineExiting.
  const ExitRule::ModelWork work(throwOfflineExiting);
  return work.run([&] { return transformAll(embeddings, stop, work); });
}

std::vector<std::vector<double>> PLDATransform::transformAll(const std::vector<std::vector<float>>& embeddings,
                                                             std::stop_token stop,
                                                             const ExitRule::ModelWork& work) const {
  if (embeddings.empty()) return {};
  // The batch step copies 256 floats from each embedding without looking at its length, so a
  // shorter one must be refused here.
  for (const auto& e : embeddings)
    if (static_cast<int64_t>(e.size()) != embeddingDimension)
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(e.size()));
  performWarmup();
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  // For example, 70 embeddings are sent as [0, 32), [32, 64) and [64, 70).
  for (size_t start = 0; start < embeddings.size(); start += maxBatchSize) {
    work.step();
    if (stop.stop_requested()) throw OfflineCancellationError();
    const size_t end = std::min(embeddings.size(), start + static_cast<size_t>(maxBatchSize));
    auto batch = transformBatch(embeddings, start, end);
    for (auto& row : batch) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
  if (static_cast<int64_t>(embedding.size()) != embeddingDimension)
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  // Goes through the list overload as a batch of one, with no stop token, so this call cannot be
  // cancelled.
  auto rows = transform(std::vector<std::vector<float>>{embedding});
  return rows.empty() ? std::vector<double>{} : std::move(rows[0]);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                               size_t begin, size_t end) const {
  const auto n = static_cast<int64_t>(end - begin);
  if (n <= 0) return {};
  if (n > maxBatchSize)
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(n));
  MultiArray input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, MultiArrayDataType::Float32);
  for (int64_t j = 0; j < n; ++j) {
    const auto& e = embeddings[begin + static_cast<size_t>(j)];
    // storageOffset maps logical element j * 256 to its place in the buffer; the copy then relies
    // on the 256 values of a row lying next to each other.
    float* row = input.data<float>() + input.storageOffset(j * embeddingDimension);
    std::memcpy(row, e.data(), sizeof(float) * static_cast<size_t>(embeddingDimension));
  }
  prefetchToNeuralEngine(input);
  std::unique_lock gate = inferenceLock_ ? std::unique_lock(*inferenceLock_) : std::unique_lock<std::mutex>();
  auto output = model_->prediction(ZeroCopyDiarizerFeatureProvider({{"embedding", FeatureValue(input)}}));
  // Releases the lock before the output is unpacked, so other stages need not wait for that. The
  // test matters because unlocking a unique_lock that owns nothing throws.
  if (gate) gate.unlock();
  MultiArray rho = output->multiArray("rho");
  if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  // Read in logical order, whatever the output's strides and element type.
  const std::vector<float> values = rho.toFloatVector();
  // Guards the slicing below: 6 rows need at least 768 values. Surplus values are ignored.
  if (static_cast<int64_t>(values.size()) < n * rhoDimension)
    throw OfflineDiarizationError::processingFailed("PldaRho output holds " + std::to_string(values.size()) +
                                                    " values for " + std::to_string(n) + " rows of " +
                                                    std::to_string(rhoDimension));
  std::vector<std::vector<double>> rows(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j)
    rows[static_cast<size_t>(j)].assign(values.begin() + j * rhoDimension, values.begin() + (j + 1) * rhoDimension);
  return rows;
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
  if (static_cast<int64_t>(a.size()) != rhoDimension || static_cast<int64_t>(b.size()) != rhoDimension) return 0;
  double dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  const double denominator = std::sqrt(aa) * std::sqrt(bb);
  // Rows starting 3, 4 and 4, 3 with zeros after give 24 / (5 * 5) = 0.96. A zero row makes the
  // denominator 0, and a NaN one also fails the test, so both score 0.
  return denominator > 0 ? dot / denominator : 0;
}

}  // namespace vornic
