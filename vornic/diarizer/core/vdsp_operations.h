#pragma once
// Vector routines on 32-bit floats shared by the diarizers: unit-length embeddings for the
// speaker database, log-sum-exp and matrix-vector products for powerset decoding.
#include <vector>

namespace vornic::VDSPOperations {

// v scaled by 1 / max(|v|, 1e-12): an all-zero vector stays zero, an empty one stays empty.
std::vector<float> l2Normalize(const std::vector<float>& v);

// log(sum(exp(v))) without overflow; negative infinity for an empty list or one of only
// negative infinities.
float logSumExp(const std::vector<float>& v);

// One dot product per row. Rows must all have x's length (std::invalid_argument otherwise);
// with zero columns every result is 0.
std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix, const std::vector<float>& x);

}  // namespace vornic::VDSPOperations
