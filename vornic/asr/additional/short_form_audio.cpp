/*
 * Prepares audio for recognisers whose input has a fixed length. Samples in memory are checked
 * first, then cut or padded into one array, with a second one-element array telling the model how
 * much of it is valid. A file is decoded to mono samples at the requested rate, which can then
 * take the same route.
 */
#include "vornic/asr/additional/short_form_audio.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/audio/audio_converter.h"
#include "vornic/audio/finite_samples.h"

namespace vornic::detail {

ShortFormInput makeShortFormInput(std::span<const float> audio, std::optional<int> audioLength, int maxAudioSamples,
                                  const AppLogger& logger) {
  // A NaN or infinity reaches every feature the models compute from the audio.
  if (!allFinite(audio)) throw ASRError::invalidAudioData();
  if (audioLength && *audioLength < 0) {
    throw ASRError::processingFailed("audioLength must not be negative, got " + std::to_string(*audioLength));
  }
  if (audio.size() > static_cast<size_t>(maxAudioSamples)) {
    logger.warning("Audio of " + std::to_string(audio.size()) + " samples is longer than the " +
                   std::to_string(maxAudioSamples) + " the model takes; only the first " +
                   std::to_string(maxAudioSamples) + " are recognised");
  }
  ShortFormInput input;
  input.audio = MultiArray({1, maxAudioSamples}, MultiArrayDataType::Float32);
  const size_t copied = std::min(audio.size(), static_cast<size_t>(maxAudioSamples));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes. Positions past `copied` keep the zeros of the new array.
  if (copied) std::memcpy(input.audio.data<float>(), audio.data(), copied * sizeof(float));
  const long long length = audioLength ? *audioLength : static_cast<long long>(audio.size());
  // The minimum is taken in 64 bits, so a huge sample count is not narrowed before it is limited.
  // With a limit of 240000, 100000 samples give 100000 and 300000 give 240000.
  const int32_t valid = static_cast<int32_t>(std::min<long long>(maxAudioSamples, length));
  input.length = MultiArray::fromInts(std::span<const int32_t>(&valid, 1), {1});
  return input;
}

std::vector<float> readShortFormAudioFile(const std::filesystem::path& path, int sampleRate) {
  if (sampleRate <= 0) {
    throw ASRError::processingFailed("Sample rate must be positive to convert an audio file, got " +
                                     std::to_string(sampleRate));
  }
  return AudioConverter(static_cast<double>(sampleRate)).resampleAudioFile(path);
}

}  // namespace vornic::detail
