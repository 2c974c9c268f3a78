#pragma once
// Rotary position tables of the decoder: for position p and j < 64, cos(invFreq[j] * p) at j
// and again at j + 64 (the rotate-half layout), likewise for sin. Positions below 512 (all the
// cache can hold) come from tables built once; others are computed.
#include <cstdint>
#include <vector>

namespace vornic {

class Qwen3RoPE {
 public:
  static constexpr int64_t headDim = 128;
  static constexpr int64_t maxPosition = 512;

  struct Rows {
    std::vector<float> cos;  // count x 128
    std::vector<float> sin;
  };

  Qwen3RoPE();

  // Rows of positions start .. start + count - 1: copied from the tables when they all lie
  // below 512, otherwise all computed.
  Rows computeRange(int64_t startPosition, int64_t count) const;
  Rows compute(int64_t position) const;
  // Writes the 128 cosine and 128 sine values of one position.
  void fill(int64_t position, float* cosPtr, float* sinPtr) const;

  const std::vector<float>& invFreq() const { return invFreq_; }
  const std::vector<float>& cosTable() const { return cosTable_; }
  const std::vector<float>& sinTable() const { return sinTable_; }

 private:
  void computeRow(int64_t position, float* cosRow, float* sinRow) const;

  std::vector<float> invFreq_;
  std::vector<float> cosTable_;
  std::vector<float> sinTable_;
};

}  // namespace vornic
