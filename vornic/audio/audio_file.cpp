/*
 * Decodes audio through libsndfile and hands it out in chunks of planar 32-bit floats. Both
 * constructors open a handle and pass the header to takeHeader, which rejects bad values and fixes
 * the processing format. The read method accepts only buffers of exactly that format and is called
 * repeatedly until it returns 0. It advances the handle, the position and a shared scratch vector,
 * so reads on one object must not overlap.
 */
#include "vornic/audio/audio_file.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vornic {

struct AudioFile::Impl {
  SNDFILE* file = nullptr;
  int ownedFd = -1;  // a caller's descriptor, closed after the library lets go of it
  std::vector<float> interleaved;  // scratch for multi-channel reads
  // The handle goes before the descriptor it reads from. impl_ is already built when takeHeader
  // runs, so this also releases both when a constructor throws.
  ~Impl() {
    if (file) sf_close(file);
    if (ownedFd >= 0) ::close(ownedFd);
  }
};

AudioFile::AudioFile(const std::filesystem::path& path) : path_(path), impl_(std::make_unique<Impl>()) {
  // libsndfile expects a zero format field when it opens a file for reading, hence the empty
  // braces.
  SF_INFO info{};
  impl_->file = sf_open(path.c_str(), SFM_READ, &info);
  takeHeader(info);
}

AudioFile::AudioFile(int fd, const std::filesystem::path& path) : path_(path), impl_(std::make_unique<Impl>()) {
  // Stored before the open, so that a failed open still closes the descriptor. SF_FALSE tells the
  // library to leave the closing to Impl.
  impl_->ownedFd = fd;
  SF_INFO info{};
  impl_->file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  takeHeader(info);
}

void AudioFile::takeHeader(const SF_INFO& info) {
  if (!impl_->file) {
    throw AudioFileError(AudioFileError::Kind::openFailed,
                         fmt::format("Cannot open audio file '{}': {}", path_.string(), sf_strerror(nullptr)));
  }
  // The channel range matches AudioFormat::isValid, so an AudioPCMBuffer can be made in the
  // resulting format.
  if (info.channels < 1 || info.channels > 1024 || info.samplerate < 1) {
    throw AudioFileError(AudioFileError::Kind::openFailed,
                         fmt::format("Cannot open audio file '{}': invalid header ({} channels, {} Hz)", path_.string(),
                                     info.channels, info.samplerate));
  }
  if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate) {
    throw AudioFileError(AudioFileError::Kind::openFailed,
                         fmt::format("Cannot open audio file '{}': invalid header ({} channels, {} Hz): the sample "
                                     "rate lies outside {} to {} Hz",
                                     path_.string(), info.channels, info.samplerate, kMinSampleRate, kMaxSampleRate));
  }
  processingFormat_ = AudioFormat{AudioCommonFormat::pcmFormatFloat32, static_cast<double>(info.samplerate),
                                  static_cast<std::uint32_t>(info.channels), false};
  length_ = info.frames > 0 ? static_cast<std::int64_t>(info.frames) : 0;
}

AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

std::int64_t AudioFile::read(AudioPCMBuffer& buffer, std::int64_t frames) {
  if (buffer.format() != processingFormat_) {
    throw AudioFileError(AudioFileError::Kind::readFailed,
                         fmt::format("Cannot read audio file '{}': buffer format {} differs from {}", path_.string(),
                                     buffer.format().description(), processingFormat_.description()));
  }
  frames = std::clamp<std::int64_t>(frames, 0, buffer.frameCapacity());
  // Emptied first, so that a throw below leaves no stale frames marked as valid.
  buffer.setFrameLength(0);
  if (frames == 0) return 0;
  const std::uint32_t channels = processingFormat_.channelCount;
  sf_count_t got = 0;
  if (channels == 1) {
    // With one channel, interleaved and planar layouts are the same, so the library can write
    // straight into the buffer.
    got = sf_readf_float(impl_->file, buffer.floatChannelData(0), frames);
  } else {
    impl_->interleaved.resize(static_cast<std::size_t>(frames) * channels);
    got = sf_readf_float(impl_->file, impl_->interleaved.data(), frames);
    for (std::uint32_t c = 0; c < channels; ++c) {
      float* dst = buffer.floatChannelData(c);
      // With two channels, frame 3 of channel 1 is read from scratch index 1 + 3 * 2 = 7.
      const float* src = impl_->interleaved.data() + c;
      for (sf_count_t i = 0; i < got; ++i) dst[i] = src[static_cast<std::size_t>(i) * channels];
    }
  }
  // Zero frames mean the end of the file unless the library has set an error. Frames delivered
  // before an error are still returned.
  if (got < 0 || (got == 0 && sf_error(impl_->file) != SF_ERR_NO_ERROR)) {
    throw AudioFileError(AudioFileError::Kind::readFailed,
                         fmt::format("Cannot read audio file '{}': {}", path_.string(), sf_strerror(impl_->file)));
  }
  position_ += got;
  buffer.setFrameLength(got);
  return got;
}

}  // namespace vornic
