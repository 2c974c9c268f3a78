#include "vornic/audio/audio_source_factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vornic/audio/audio_file.h"
#include "vornic/audio/decimal_text.h"
#include "vornic/audio/resampler.h"

namespace vornic {

AudioSourceError AudioSourceError::failedToAllocateBuffer(const std::string& name, std::int64_t requestedFrames) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return processingFailed(fmt::format("Failed to allocate {} buffer ({} frames)", lower, requestedFrames));
}

namespace {

constexpr std::int64_t kInputBlockFrames = 16384;

std::string newUUID() {
  std::random_device device;
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t r = device();
    std::memcpy(bytes + i, &r, 4);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

std::filesystem::path makeTemporaryURL() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  return folder / ("vornic-streaming-" + newUUID() + ".raw");
}

// Owns the write descriptor and the file until the conversion succeeds; on any other way out
// the file is closed and removed, so no converted audio is left behind.
class TemporaryRawFile {
 public:
  explicit TemporaryRawFile(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  ~TemporaryRawFile() {
    closeQuietly();
    if (!kept_) ::unlink(path_.c_str());
  }
  bool isOpen() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  void write(const float* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
      const ssize_t n = ::write(fd_, bytes, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write " + path_.string());
      }
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path_.string());
  }
  void keep() { kept_ = true; }

 private:
  void closeQuietly() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger("AudioSourceFactory") {}

AudioSourceFactory::DiskBackedSource AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                                              double targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  try {
    AudioFile audioFile(file);
    const AudioFormat inputFormat = audioFile.processingFormat();
    const AudioFormat outputFormat = AudioFormat::floatMono(targetSampleRate);

    TemporaryRawFile raw(makeTemporaryURL());
    if (!raw.isOpen()) {
      throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + raw.path().string());
    }

    std::optional<Resampler> resampler;
    if (!outputFormat.isValid()) {
      throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                               "; failed to create converter");
    }
    if (inputFormat.sampleRate != outputFormat.sampleRate) {
      try {
        resampler.emplace(inputFormat.sampleRate, outputFormat.sampleRate);
      } catch (const std::runtime_error&) {
        throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                 "; failed to create converter");
      }
    }
    logger.debug(fmt::format("Streaming conversion {}Hz×{}ch → {}Hz×{}ch", decimalText(inputFormat.sampleRate),
                             inputFormat.channelCount, decimalText(outputFormat.sampleRate), outputFormat.channelCount));

    std::int64_t written = 0;
    try {
      std::optional<AudioPCMBuffer> input;
      try {
        input.emplace(inputFormat, kInputBlockFrames);
      } catch (const std::exception&) {
        throw AudioSourceError::failedToAllocateBuffer("Input", kInputBlockFrames);
      }
      // 64-bit: rate ratios of long recordings must not overflow the frame arithmetic.
      const auto capacity = static_cast<std::int64_t>(
          std::ceil(outputFormat.sampleRate * static_cast<double>(kInputBlockFrames) / inputFormat.sampleRate));
      std::vector<float> output;
      try {
        output.reserve(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1024)));
      } catch (const std::exception&) {
        throw AudioSourceError::failedToAllocateBuffer("Output", capacity);
      }
      std::vector<float> mono(static_cast<std::size_t>(kInputBlockFrames));
      const std::uint32_t channels = inputFormat.channelCount;
      const float scale = 1.0f / static_cast<float>(channels);

      auto flushOutput = [&] {
        if (!output.empty()) {
          raw.write(output.data(), output.size());
          written += static_cast<std::int64_t>(output.size());
          output.clear();
        }
      };
      while (true) {
        std::int64_t got = 0;
        try {
          got = audioFile.read(*input, kInputBlockFrames);
        } catch (const AudioFileError& e) {
          throw AudioSourceError::processingFailed("Failed while reading audio: " + e.errorDescription());
        }
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        if (channels == 1) {
          std::memcpy(mono.data(), input->floatChannelData(0), n * sizeof(float));
        } else {
          for (std::size_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (std::uint32_t c = 0; c < channels; ++c) sum += input->floatChannelData(c)[i];
            mono[i] = scale * sum;
          }
        }
        if (resampler) {
          try {
            resampler->process(mono.data(), n, output, static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1024)));
          } catch (const std::runtime_error& e) {
            throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + e.what());
          }
        } else {
          output.insert(output.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(n));
        }
        flushOutput();
      }
      // End of input: collect the tail the resampler still holds.
      if (resampler) {
        try {
          while (resampler->drain(output, 4096) > 0) flushOutput();
        } catch (const std::runtime_error& e) {
          throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + e.what());
        }
        flushOutput();
      }
    } catch (const std::exception& e) {
      logger.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
      throw;
    }

    raw.close();
    struct stat st {};
    if (::stat(raw.path().c_str(), &st) == 0) {
      logger.debug(fmt::format("Streaming audio temp file size={} bytes", static_cast<long long>(st.st_size)));
    }
    logger.debug(fmt::format("Streaming audio total samples={}", written));

    DiskBackedAudioSampleSource source(raw.path());
    if (source.sampleCount() != written) {
      logger.warning(fmt::format("Mapped sample count mismatch (reported={}, tracked={}); continuing",
                                 source.sampleCount(), written));
    }
    raw.keep();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return DiskBackedSource{std::move(source), seconds};
  } catch (const AudioSourceError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = std::string("Streaming audio source creation failed: ") + e.what();
    logger.error(message);
    throw AudioSourceError::processingFailed(message);
  }
}

}  // namespace vornic
