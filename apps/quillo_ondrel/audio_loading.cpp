#include "apps/quillo_ondrel/audio_loading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "vornic/audio/audio_file.h"
#include "vornic/audio/resampler.h"

namespace vornic::quillo {

namespace {

constexpr double kTargetRate = 16000.0;
// Samples held per read, over all channels: the file is never read into memory whole.
constexpr std::int64_t kReadBlockSamples = 1 << 20;

// Opens without blocking (a FIFO nobody writes would hold the open for ever) and only regular
// files: devices and FIFOs can be endless or never answer.
AudioFile openRegularAudioFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw AudioFileError(AudioFileError::Kind::openFailed,
                         fmt::format("Cannot open audio file '{}': {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw AudioFileError(AudioFileError::Kind::openFailed,
                         fmt::format("Cannot open audio file '{}': not a regular file", path));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return AudioFile(fd, path);
}

}  // namespace

std::vector<float> loadAudio(const std::string& path) {
  AudioFile file = openRegularAudioFile(path);
  const AudioFormat format = file.processingFormat();
  const std::int64_t frames = file.length();
  if (frames > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    throw ServiceError(2, "audio file of " + std::to_string(frames) + " frames is too long");
  }
  if (format.sampleRate < kMinimumAudioSampleRate) {
    throw ServiceError(3, fmt::format("audio sample rate of {} Hz is below the minimum of {} Hz", format.sampleRate,
                                      kMinimumAudioSampleRate));
  }
  const double seconds = static_cast<double>(frames) / format.sampleRate;
  if (seconds > kMaximumAudioSeconds) {
    throw ServiceError(4, fmt::format("recording of {:.0f} s is longer than the maximum of {} s", seconds,
                                      kMaximumAudioSeconds));
  }

  const bool passThrough = format.sampleRate == kTargetRate && format.channelCount == 1;
  const double ratio = kTargetRate / format.sampleRate;
  std::optional<AudioPCMBuffer> block;
  std::vector<float> samples;
  try {
    block.emplace(format, std::max<std::int64_t>(1, std::min<std::int64_t>(
                                                        frames, kReadBlockSamples / format.channelCount)));
    // A header may claim more than the file holds: reserve no more than a few minutes up front.
    samples.reserve(std::min<size_t>(static_cast<size_t>(ratio * static_cast<double>(frames)) + 1024, 1 << 24));
  } catch (const std::bad_alloc&) {
    throw ServiceError(1, "no buffer for the audio");
  } catch (const std::invalid_argument&) {
    throw ServiceError(1, "no buffer for the audio");
  }

  // Several channels are not mixed: the first one is the dictation.
  std::optional<Resampler> resampler;
  if (!passThrough) resampler.emplace(format.sampleRate, kTargetRate);
  std::int64_t filled = 0;
  while (filled < frames) {
    const std::int64_t got = file.read(*block, frames - filled);
    if (got == 0) break;
    filled += got;
    const float* first = block->floatChannelData(0);
    if (passThrough) {
      samples.insert(samples.end(), first, first + got);
    } else {
      resampler->process(first, static_cast<size_t>(got), samples);
    }
  }
  if (resampler) {
    const auto capacity = static_cast<size_t>(ratio * static_cast<double>(filled) + 1024.0);
    while (samples.size() < capacity && resampler->drain(samples, capacity - samples.size()) > 0) {
    }
    if (samples.size() > capacity) samples.resize(capacity);
  }
  return samples;
}

}  // namespace vornic::quillo
