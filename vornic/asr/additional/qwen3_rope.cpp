/*
 * Supplies the cosine and sine rows that tell the decoder where a token stands. The constructor
 * derives the frequencies and fills both tables through computeRow; computeRange and fill then
 * copy from them, or call computeRow for positions outside, so both routes give the same values.
 */
#include "vornic/asr/additional/qwen3_rope.h"

#include <algorithm>
#include <cmath>

namespace vornic {

namespace {
constexpr int64_t kHalf = Qwen3RoPE::headDim / 2;
}

Qwen3RoPE::Qwen3RoPE()
    : invFreq_(kHalf), cosTable_(maxPosition * headDim), sinTable_(maxPosition * headDim) {
  // The factor 0.0078125 is 1/128, so the exponent is 2j/128: j = 0 gives frequency 1, j = 32
  // gives about 0.001.
  for (int64_t j = 0; j < kHalf; ++j)
    invFreq_[j] = 1.0f / std::pow(1000000.0f, static_cast<float>(2 * j) * 0.0078125f);
  // Must follow the loop above, as computeRow reads invFreq_.
  for (int64_t p = 0; p < maxPosition; ++p) computeRow(p, &cosTable_[p * headDim], &sinTable_[p * headDim]);
}

void Qwen3RoPE::computeRow(int64_t position, float* cosRow, float* sinRow) const {
  const float p = static_cast<float>(position);
  for (int64_t j = 0; j < kHalf; ++j) {
    const float angle = invFreq_[j] * p;
    cosRow[j] = cosRow[j + kHalf] = std::cos(angle);
    sinRow[j] = sinRow[j + kHalf] = std::sin(angle);
  }
}

Qwen3RoPE::Rows Qwen3RoPE::computeRange(int64_t startPosition, int64_t count) const {
  Rows rows;
  if (count <= 0) return rows;
  rows.cos.resize(count * headDim);
  rows.sin.resize(count * headDim);
  // A range that only partly fits is computed whole: start 510 with count 3 ends at 513, so 510
  // and 511 are not copied either.
  if (startPosition >= 0 && startPosition + count <= maxPosition) {
    std::copy_n(&cosTable_[startPosition * headDim], count * headDim, rows.cos.begin());
    std::copy_n(&sinTable_[startPosition * headDim], count * headDim, rows.sin.begin());
  } else {
    for (int64_t i = 0; i < count; ++i) computeRow(startPosition + i, &rows.cos[i * headDim], &rows.sin[i * headDim]);
  }
  return rows;
}

Qwen3RoPE::Rows Qwen3RoPE::compute(int64_t position) const { return computeRange(position, 1); }

void Qwen3RoPE::fill(int64_t position, float* cosPtr, float* sinPtr) const {
  if (position >= 0 && position < maxPosition) {
    std::copy_n(&cosTable_[position * headDim], headDim, cosPtr);
    std::copy_n(&sinTable_[position * headDim], headDim, sinPtr);
  } else {
    computeRow(position, cosPtr, sinPtr);
  }
}

}  // namespace vornic
