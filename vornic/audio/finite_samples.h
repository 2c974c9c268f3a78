#pragma once
// Live audio comes from callers: one NaN or infinity fed into a model's carried state or a
// running normaliser poisons every later output, so entry points refuse such a piece whole.
#include <algorithm>
#include <cmath>
#include <span>

namespace vornic {

inline bool allFinite(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace vornic
