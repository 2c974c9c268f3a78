#pragma once
// The greedy choice shared by both grapheme-to-phoneme decoders.
#include <cmath>
#include <cstdint>
#include <optional>

#include "vornic/ml/multi_array.h"

namespace vornic::G2PGreedyStep {

// The id with the greatest score in logits[0, L - 1, :]: the first of equal maxima wins, NaN
// never wins, and an empty last dimension gives 0. Nothing when the logits do not have the
// [1, >= L, V] form, so a malformed output fails the prediction instead of reading past it.
inline std::optional<int32_t> nextId(const MultiArray& logits, int64_t length) {
  if (!logits || length < 1) return std::nullopt;
  const auto& shape = logits.shape();
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < length) return std::nullopt;
  const int64_t vocab = shape[2];
  const int64_t rowStart = (length - 1) * vocab;  // batch 0, row length - 1, logical order
  int32_t best = 0;
  bool found = false;
  float bestValue = 0;
  for (int64_t v = 0; v < vocab; ++v) {
    float value = logits.floatAt(rowStart + v);
    if (std::isnan(value)) continue;
    if (!found || value > bestValue) {
      found = true;
      bestValue = value;
      best = static_cast<int32_t>(v);
    }
  }
  return best;
}

}  // namespace vornic::G2PGreedyStep
