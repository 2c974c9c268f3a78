/*
 * Judges audio and embeddings by their energy without keeping state: the audio checks all run and
 * gather their issues, the embedding check stops at the first bad value.
 */
#include "vornic/diarizer/chunked/audio_validation.h"

#include <cmath>

namespace vornic {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
  AudioValidationResult result;
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1) result.issues.push_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.push_back("No audio data");
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  // Empty input would otherwise give 0/0, a NaN that compares false with 0.01 and so is not
  // reported as quiet.
  const float rms = samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  const bool tooQuiet = rms < 0.01f;
  if (tooQuiet) result.issues.push_back("Audio too quiet or silent");
  result.isValid = !tooQuiet && result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) const {
  if (embedding.empty()) return false;
  float sum = 0;
  for (float x : embedding) {
    if (!std::isfinite(x)) return false;
    sum += x * x;
  }
  // The zeros EmbeddingExtractor gives for a barely active mask have norm 0 and fail here.
  return std::sqrt(sum) > 0.1f;
}

}  // namespace vornic
