/*
 * Plain scalar loops for normalising a vector, log-sum-exp and matrix-vector products; each
 * function stands alone and keeps no state.
 */
#include "vornic/diarizer/core/vdsp_operations.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vornic::VDSPOperations {

std::vector<float> l2Normalize(const std::vector<float>& v) {
  if (v.empty()) return {};
  float dot = 0.0f;
  for (float x : v) dot += x * x;
  const float norm = std::sqrt(dot);
  // A NaN norm stays NaN (std::max would drop it).
  const float floor = 1e-12f;
  // The floor prevents a division by zero. {3, 4} has norm 5 and becomes {0.6, 0.8}, while a NaN
  // norm spreads to every element instead of being hidden by the floor.
  const float scale = std::isnan(norm) ? norm : 1.0f / (norm > floor ? norm : floor);
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] * scale;
  return out;
}

float logSumExp(const std::vector<float>& v) {
  const float negInf = -std::numeric_limits<float>::infinity();
  if (v.empty()) return negInf;
  float m = v[0];
  for (float x : v)
    if (x > m) m = x;
  // Every element -inf: exp(-inf - -inf) would be NaN.
  if (m == negInf) return negInf;
  float s = 0.0f;
  // Subtracting the maximum makes the largest term exp(0) = 1, so finite input cannot overflow
  // here. {1000, 1000} sums to 2 and returns about 1000.693.
  for (float x : v) s += std::exp(x - m);
  return m + std::log(s);
}

std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix, const std::vector<float>& x) {
  if (matrix.empty()) return {};
  const size_t columns = matrix[0].size();
  if (columns != x.size())
    throw std::invalid_argument("matrixVectorMultiply: " + std::to_string(columns) + " columns against a vector of " +
                                std::to_string(x.size()));
  std::vector<float> out(matrix.size(), 0.0f);
  for (size_t r = 0; r < matrix.size(); ++r) {
    const auto& row = matrix[r];
    // Each row is checked just before it is read, so a ragged matrix throws rather than reading
    // out of bounds.
    if (row.size() != columns)
      throw std::invalid_argument("matrixVectorMultiply: row " + std::to_string(r) + " has " +
                                  std::to_string(row.size()) + " values, not " + std::to_string(columns));
    float sum = 0.0f;
    for (size_t c = 0; c < columns; ++c) sum += row[c] * x[c];
    out[r] = sum;
  }
  return out;
}

}  // namespace vornic::VDSPOperations
