/*
 * Refines a first grouping of embeddings into soft speaker assignments by variational Bayes
 * iterations, then forces the speaker count into given bounds if needed. refine flattens the
 * feature rows, turns the starting labels into a one-hot matrix, hands both to runVBx and reads
 * hard labels back from the result. refineWithConstraints calls refine first and replaces its
 * labels with k-means ones only when the surviving clusters fall outside the bounds. Matrices are
 * row-major throughout, which lets flat vectors and Eigen matrices exchange data without
 * reordering. A "frame" here is one training embedding.
 */
#include "vornic/diarizer/offline/vbx_clustering.h"

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/diarizer/offline/shortest_text.h"

namespace vornic {

namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXd;

constexpr double kLog2Pi = 1.8378770664093453;

bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

// Rows of m become softmax(scale × row); a row without a usable sum becomes uniform.
void softmaxRows(Matrix& m, double scale) {
  const auto S = m.cols();
  for (Eigen::Index t = 0; t < m.rows(); ++t) {
    auto row = m.row(t);
    // Subtracting the largest value makes the biggest exponent 0, so exp cannot overflow and a
    // finite row sums to at least 1.
    const double max = (row * scale).maxCoeff();
    Eigen::RowVectorXd e = ((row * scale).array() - max).exp().matrix();
    const double sum = e.sum();
    if (positiveFinite(sum))
      row = e / sum;
    else
      row.setConstant(1.0 / static_cast<double>(S));
  }
}

// Divides each row by its sum; a row summing to zero, a negative value or a non-finite one becomes
// uniform, so each frame still spreads a total weight of 1.
void normalizeRows(Matrix& m) {
  const auto S = m.cols();
  for (Eigen::Index t = 0; t < m.rows(); ++t) {
    const double sum = m.row(t).sum();
    if (positiveFinite(sum))
      m.row(t) /= sum;
    else
      m.row(t).setConstant(1.0 / static_cast<double>(S));
  }
}

VBxOutput emptyOutput() { return VBxOutput{}; }

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger)
    : config_(std::move(config)), psi_(std::move(psi)), logger_(std::move(logger)) {}

// Alternates between speaker models computed from gamma and a new gamma computed from those
// models, until the evidence bound settles or maxIterations is reached. With maxIterations 0 it
// returns the smoothed starting gamma, a uniform pi and no bounds.
VBxClustering::Iterations VBxClustering::runVBx(const std::vector<double>& features, size_t frameCount,
                                                size_t dimension, const std::vector<double>& phi,
                                                const std::vector<double>& initialGamma, size_t speakerCount,
                                                int maxIterations, double epsilon, double Fa, double Fb,
                                                double initSmoothing) {
  constexpr auto limit = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  if (frameCount > limit) throw ASRError::processingFailed("VBx frame count exceeds supported range");
  if (speakerCount > limit) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
  if (dimension > limit) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
  const auto T = static_cast<Eigen::Index>(frameCount);
  const auto D = static_cast<Eigen::Index>(dimension);
  const auto S = static_cast<Eigen::Index>(speakerCount);
  // The Eigen maps below read T * S and T * D values straight from the vectors without knowing
  // their lengths, so a mismatch must be stopped here.
  if (features.size() != frameCount * dimension || initialGamma.size() != frameCount * speakerCount ||
      phi.size() != dimension)
    throw ASRError::processingFailed("VBx arguments have inconsistent sizes");

  Matrix gamma = Eigen::Map<const Matrix>(initialGamma.data(), T, S);
  // Softens hard starting labels so that frames can still change speaker. With smoothing 7 and
  // three speakers, the row 1, 0, 0 becomes about 0.998, 0.001, 0.001, and an all-zero row becomes
  // uniform. A negative value skips this step.
  if (initSmoothing >= 0) softmaxRows(gamma, initSmoothing);
  normalizeRows(gamma);
  Vector pi = Vector::Constant(S, 1.0 / static_cast<double>(S));

  Eigen::RowVectorXd phiFloor(D);
  // The floor keeps the square root below real and each dimension's weight above zero.
  for (Eigen::Index d = 0; d < D; ++d) phiFloor[d] = phi[d] <= 1e-12 ? 1e-12 : phi[d];
  const Matrix X = Eigen::Map<const Matrix>(features.data(), T, D);
  const Matrix rho = X.array().rowwise() * phiFloor.array().sqrt();
  // The part of each frame's Gaussian log-likelihood that does not depend on the speaker. It
  // shifts a whole row of logp equally, so it changes the evidence but not the assignments.
  const Vector G = -0.5 * (X.rowwise().squaredNorm().array() + static_cast<double>(D) * kLog2Pi);

  const double ratio = Fa / Fb;
  Iterations out;
  Matrix invL(S, D), alpha(S, D), logp(T, S);
  for (int i = 0; i < maxIterations; ++i) {
    // Soft number of frames held by each speaker: the column sums of gamma.
    const Vector N = gamma.colwise().sum().transpose();
    for (Eigen::Index s = 0; s < S; ++s)
      for (Eigen::Index d = 0; d < D; ++d) {
        // invL is the posterior variance of a speaker's mean in one dimension. With ratio 0.1, N =
        // 10 and phi = 2 it is 1 / (1 + 2) = 1/3; a speaker with no frames keeps the prior
        // variance of 1.
        const double denominator = 1 + ratio * N[s] * phiFloor[d];
        invL(s, d) = denominator <= 1e-12 ? 1e12 : 1 / denominator;
      }
    alpha.noalias() = gamma.transpose() * rho;
    // Posterior means: the gamma-weighted feature sums, shrunk by invL. A speaker holding little
    // weight stays near zero.
    alpha = (ratio * invL.array() * alpha.array()).matrix();
    // Expected squared size of each speaker's mean, weighted by phi; half of it is taken off that
    // speaker's scores below.
    const Vector B = ((invL.array() + alpha.array().square()).rowwise() * phiFloor.array()).rowwise().sum();
    logp.noalias() = rho * alpha.transpose();
    logp = (Fa * ((logp.rowwise() - 0.5 * B.transpose()).colwise() + G).array()).matrix();
    // The floor keeps the log finite for a speaker whose weight has dropped to zero.
    const Eigen::RowVectorXd logPi = pi.array().max(1e-8).log().transpose();

    double evidence = 0;
    for (Eigen::Index t = 0; t < T; ++t) {
      Eigen::RowVectorXd r = logp.row(t) + logPi;
      // Log-sum-exp: scores of -1000 and -1000 would both underflow in exp, but after subtracting
      // m they give 1 and 1, so gamma is 0.5 each and the evidence grows by -1000 + ln 2.
      const double m = r.maxCoeff();
      Eigen::RowVectorXd e = (r.array() - m).exp().matrix();
      const double sum = e.sum();
      if (positiveFinite(sum)) {
        gamma.row(t) = e / sum;
        evidence += m + std::log(sum);
      } else {
        gamma.row(t).setConstant(1.0 / static_cast<double>(S));
        evidence += m;
      }
    }
    // The new mixture weights are each speaker's share of all frames. They enter the scores in the
    // next iteration, so the evidence just summed used the previous ones.
    pi = gamma.colwise().sum().transpose();
    const double total = pi.sum();
    if (positiveFinite(total))
      pi /= total;
    else
      pi.setConstant(1.0 / static_cast<double>(S));

    // Evidence plus the scaled prior term for the speaker means. That term is zero for a speaker
    // still at the prior, with invL 1 and alpha 0.
    const double elbo = evidence + (Fb * 0.5) * (invL.array().log().sum() - invL.sum() - alpha.squaredNorm() +
                                                 static_cast<double>(S * D));
    out.elbos.push_back(elbo);
    // Needs two bounds to compare, so the first iteration never stops here. A NaN bound fails the
    // comparison and the loop runs on to maxIterations.
    if (i > 0 && std::fabs(elbo - out.elbos[out.elbos.size() - 2]) < epsilon) break;
  }
  // Row-major storage puts the values out frame after frame, the layout reshapeGamma cuts up.
  out.gamma.assign(gamma.data(), gamma.data() + gamma.size());
  out.pi.assign(pi.data(), pi.data() + pi.size());
  return out;
}

std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& gamma, size_t frameCount,
                                                             size_t speakerCount) {
  std::vector<std::vector<double>> rows(frameCount);
  for (size_t t = 0; t < frameCount; ++t) {
    // Both ends are clamped to the data, so a gamma that is too short yields short or empty rows
    // instead of reading past its end.
    const size_t begin = std::min(t * speakerCount, gamma.size());
    const size_t end = std::min(begin + speakerCount, gamma.size());
    rows[t].assign(gamma.begin() + static_cast<std::ptrdiff_t>(begin), gamma.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return rows;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int>& initialClusters) const {
  const size_t T = rhoFeatures.size();
  if (T == 0) return emptyOutput();
  const size_t D = rhoFeatures[0].size();
  if (D == 0) {
    logger_.error("VBx received empty feature vectors");
    return emptyOutput();
  }

  std::vector<double> phi = psi_;
  if (phi.size() != D) {
    logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                    std::to_string(D) + "); falling back to identity");
    // A phi of all ones weights every dimension equally and lets the run continue.
    phi.assign(D, 1.0);
  }

  std::map<int, int> histogram;
  for (int label : initialClusters) ++histogram[label];
  // The number of distinct labels fixes the number of gamma columns; an empty label list gives one
  // speaker.
  const size_t S = std::max<size_t>(histogram.size(), 1);
  {
    std::ostringstream text;
    text << "[";
    bool firstEntry = true;
    for (const auto& [label, count] : histogram) {
      text << (firstEntry ? "" : ", ") << label << ": " << count;
      firstEntry = false;
    }
    text << "]";
    logger_.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: " + text.str());
  }

  std::vector<double> flat(T * D, 0.0);
  bool consistent = true;
  for (size_t t = 0; t < T; ++t) {
    // Only records the mismatch; the throw inside the try block below sends it down the same
    // fallback path as a failed run.
    if (rhoFeatures[t].size() != D) {
      consistent = false;
      break;
    }
    std::copy(rhoFeatures[t].begin(), rhoFeatures[t].end(), flat.begin() + static_cast<std::ptrdiff_t>(t * D));
  }

  std::vector<double> initialGamma(T * S, 0.0);
  if (initialClusters.empty()) {
    std::fill(initialGamma.begin(), initialGamma.end(), 1.0 / static_cast<double>(S));
  } else {
    // Labels beyond T are ignored, and frames without a label keep an all-zero row, which
    // smoothing later makes uniform.
    for (size_t k = 0; k < initialClusters.size() && k < T; ++k) {
      // Labels serve directly as column numbers and are expected to run from 0 to S - 1. The clamp
      // keeps others inside the row: labels 0 and 5 give S = 2, and 5 lands in column 1.
      const int column = std::clamp(initialClusters[k], 0, static_cast<int>(S) - 1);
      initialGamma[k * S + static_cast<size_t>(column)] = 1.0;
    }
  }

  Iterations result;
  try {
    if (!consistent) throw ASRError::processingFailed("VBx feature vectors differ in length");
    result = runVBx(flat, T, D, phi, initialGamma, S, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                    config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
  } catch (const std::exception& e) {
    logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + e.what());
    // Falls back to the starting assignment with equal weights, so the caller still gets labels.
    // The empty elbos show that no iteration result was kept.
    result.gamma = initialGamma;
    result.pi.assign(S, 1.0 / static_cast<double>(S));
    result.elbos.clear();
  }

  VBxOutput out;
  out.gamma = reshapeGamma(result.gamma, T, S);
  std::vector<int> labels(T, 0);
  for (size_t t = 0; t < T; ++t) {
    const auto& row = out.gamma[t];
    if (row.size() < 2) continue;
    int best = 0;
    // The strict comparison gives ties to the lowest index, so a uniform row is labelled 0.
    for (size_t s = 1; s < row.size(); ++s)
      if (row[s] > row[static_cast<size_t>(best)]) best = static_cast<int>(s);
    labels[t] = best;
  }
  if (result.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    auto [lo, hi] = std::minmax_element(result.pi.begin(), result.pi.end());
    logger_.debug("VBx mixture weights – min: " + shortestText(*lo) + ", max: " + shortestText(*hi) +
                  ", count: " + std::to_string(S));
  }
  out.pi = std::move(result.pi);
  out.hardClusters = {std::move(labels)};
  // Counts all the columns, including speakers whose weight has shrunk to almost nothing;
  // refineWithConstraints makes its own count from pi.
  out.numClusters = static_cast<int>(S);
  out.elbos = std::move(result.elbos);
  return out;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<int>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
  VBxOutput out = refine(rhoFeatures, initialClusters);
  if (!constraints) return out;
  // Count the clusters VBx kept, by the weight rule the centre step uses: a cluster it emptied
  // gives no speaker, so a warm start inside the bounds can still end outside them.
  int k = 0;
  for (double weight : out.pi) k += weight > survivingClusterWeight;
  int target;
  // With bounds 2 to 4, a count of 1 is raised to 2, 6 is lowered to 4, and 3 returns the VBx
  // result untouched.
  if (k < constraints->minSpeakers)
    target = constraints->minSpeakers;
  else if (k > constraints->maxSpeakers)
    target = constraints->maxSpeakers;
  else
    return out;
  logger_.info("Speaker count " + std::to_string(k) + " outside bounds [" + std::to_string(constraints->minSpeakers) +
               ", " + std::to_string(constraints->maxSpeakers) + "]; re-clustering to " + std::to_string(target));
  // Clusters the training embeddings afresh rather than the rho features, and does not start from
  // the VBx labels.
  auto kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, config_.clustering.kMeansSeed);
  // Labels, centroids and count now come from k-means, while gamma, pi and elbos still describe
  // the VBx run, so gamma may have a different number of columns than numClusters.
  out.hardClusters = {std::move(kmeans.clusters)};
  out.centroids = std::move(kmeans.centroids);
  out.numClusters = target;
  out.wasAdjusted = true;
  out.originalClusterCount = k;
  return out;
}

}  // namespace vornic
