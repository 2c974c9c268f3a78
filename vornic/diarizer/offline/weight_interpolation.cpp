/*
 * Precomputes, for one pair of lengths, which two inputs each output blends and with what weights,
 * so that interpolate is left with one weighted sum per output.
 */
#include "vornic/diarizer/offline/weight_interpolation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vornic::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t length) : outputLength(length) {
  if (inputLength < 1 || length < 1)
    throw std::invalid_argument("WeightInterpolation needs lengths of at least 1, got " + std::to_string(inputLength) +
                                " and " + std::to_string(length));
  const float n = static_cast<float>(inputLength);
  const float scale = static_cast<float>(length) / n;
  lowerIndices.resize(length);
  upperIndices.resize(length);
  lowerWeights.resize(length);
  upperWeights.resize(length);
  for (int64_t i = 0; i < length; ++i) {
    // The centre of output i is mapped to input coordinates. From 4 to 2 values the scale is 0.5
    // and output 0 lands on 0.5 / 0.5 - 0.5 = 0.5, the mean of inputs 0 and 1. From 2 to 4 it
    // lands on -0.25 and is clamped to 0.
    float p = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    if (p > n - 1) p = n - 1;
    if (p <= 0) p = 0;
    const auto lower = static_cast<int64_t>(std::floor(p));
    // At the last input both indices are the same and the fraction is 0, so nothing is read past
    // the end.
    const int64_t upper = std::min(lower + 1, inputLength - 1);
    const float fraction = p - static_cast<float>(lower);
    lowerIndices[i] = lower;
    upperIndices[i] = upper;
    lowerWeights[i] = 1 - fraction;
    upperWeights[i] = fraction;
    maxIndex = std::max(maxIndex, upper);
  }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& x) const {
  if (x.empty()) return {};
  if (static_cast<int64_t>(x.size()) <= maxIndex)
    throw std::invalid_argument("WeightInterpolation input of " + std::to_string(x.size()) +
                                " values is too short for index " + std::to_string(maxIndex));
  std::vector<float> out(static_cast<size_t>(outputLength));
  for (int64_t i = 0; i < outputLength; ++i)
    out[i] = x[lowerIndices[i]] * lowerWeights[i] + x[upperIndices[i]] * upperWeights[i];
  return out;
}

}  // namespace vornic::WeightInterpolation
