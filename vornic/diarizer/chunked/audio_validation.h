#pragma once
// Input checks the diarizer offers its callers: is a recording long and loud enough, and is an
// embedding usable.
#include <span>
#include <vector>

#include "vornic/diarizer/core/diarizer_config.h"

namespace vornic {

struct AudioValidation {
  // 16 kHz samples. Issues, in order: shorter than 1 s, no samples, RMS level below 0.01.
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  // Non-empty, finite, L2 norm above 0.1.
  bool validateEmbedding(const std::vector<float>& embedding) const;
};

}  // namespace vornic
