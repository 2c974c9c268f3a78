#pragma once
// Linear resampling of a speaker's frame mask to the length the embedding model takes, with
// half-sample centres.
#include <cstdint>
#include <vector>

namespace vornic::WeightInterpolation {

struct InterpolationCoefficients {
  std::vector<int64_t> lowerIndices;
  std::vector<int64_t> upperIndices;
  std::vector<float> lowerWeights;
  std::vector<float> upperWeights;
  int64_t maxIndex = 0;  // the largest input index any output reads
  int64_t outputLength = 0;

  // inputLength and outputLength must both be at least 1.
  InterpolationCoefficients(int64_t inputLength, int64_t outputLength);

  // x must hold more than maxIndex values; an empty x gives an empty result.
  std::vector<float> interpolate(const std::vector<float>& x) const;
};

}  // namespace vornic::WeightInterpolation
