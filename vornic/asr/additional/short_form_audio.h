#pragma once
// The fixed-length model input of the short-form recognisers.
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/ml/multi_array.h"

namespace vornic::detail {

struct ShortFormInput {
  MultiArray audio;   // [1, maxAudioSamples] Float32: the samples, then zeros
  MultiArray length;  // [1] Int32: min(maxAudioSamples, audioLength or the sample count)
};

// Fits the samples to exactly maxAudioSamples. Samples past it are dropped with a warning that
// gives both lengths. Throws ASRError::processingFailed for a negative audioLength and
// ASRError::invalidAudioData for a NaN or infinite sample.
ShortFormInput makeShortFormInput(std::span<const float> audio, std::optional<int> audioLength, int maxAudioSamples,
                                  const AppLogger& logger);

// A whole audio file as mono float samples at `sampleRate`. Throws ASRError::processingFailed
// for a rate that is not positive, and the converter's error when the file cannot be read.
std::vector<float> readShortFormAudioFile(const std::filesystem::path& path, int sampleRate);

}  // namespace vornic::detail
