#include "apps/quillo_ondrel/audio_loading.h"

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>

#include "vornic/audio/audio_converter.h"
#include "vornic/audio/audio_file.h"

namespace vornic::quillo {

namespace {
constexpr double kTargetRate = 16000.0;
}

std::vector<float> loadAudio(const std::string& path) {
  AudioFile file(path);
  const std::int64_t frames = file.length();
  if (frames > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw ServiceError(2, "audio file of " + std::to_string(frames) + " frames is too long");
  }

  std::optional<AudioPCMBuffer> buffer;
  try {
    buffer.emplace(file.processingFormat(), frames);
  } catch (const std::bad_alloc&) {
    throw ServiceError(1, "no buffer for the audio");
  } catch (const std::invalid_argument&) {
    throw ServiceError(1, "no buffer for the audio");
  }
  const std::int64_t filled = file.read(*buffer, frames);

  const AudioFormat& format = file.processingFormat();
  const float* first = buffer->floatChannelData(0);
  std::span<const float> firstChannel(first, static_cast<size_t>(filled));
  if (format.sampleRate == kTargetRate && format.channelCount == 1) {
    return std::vector<float>(firstChannel.begin(), firstChannel.end());
  }

  // Several channels are not mixed: the first one is the dictation.
  std::vector<float> converted = AudioConverter().resample(firstChannel, format.sampleRate);
  const auto capacity = static_cast<size_t>(kTargetRate / format.sampleRate * static_cast<double>(filled) + 1024.0);
  if (converted.size() > capacity) converted.resize(capacity);
  return converted;
}

}  // namespace vornic::quillo
