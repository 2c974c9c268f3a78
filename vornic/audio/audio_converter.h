#pragma once
// Turns any audio the toolkit is given (PCM buffers, audio files, sample lists at some rate,
// captured sample buffers) into mono 32-bit float samples at one target rate.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/audio/audio_format.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/error.h"

namespace vornic {

class AudioConverterError : public Error {
 public:
  enum class Kind {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  // underlying: the description of the error that made the conversion fail, when there is one.
  static AudioConverterError conversionFailed(std::optional<std::string> underlying = std::nullopt);
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError sampleBufferFormatMissing();
  static AudioConverterError failedToCreateSourceFormat();

  Kind kind() const { return kind_; }
  // The copy status of sampleBufferCopyFailed (0 for the other cases).
  std::int32_t status() const { return status_; }

 private:
  AudioConverterError(Kind kind, std::string description, std::int32_t status = 0)
      : Error(std::move(description)), kind_(kind), status_(status) {}
  Kind kind_;
  std::int32_t status_;
};

// Stateless after creation: one instance may be used from several threads at once. Every
// conversion makes its own resampler and buffers.
class AudioConverter {
 public:
  // Target: the given format, or 32-bit float, non-interleaved, mono, 16 kHz.
  explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
  // Target: 32-bit float, non-interleaved, mono at the given rate.
  explicit AudioConverter(double sampleRate, bool debug = false);

  const AudioFormat& targetFormat() const { return targetFormat_; }

  // A buffer already in the target format is copied; anything else is converted.
  std::vector<float> resampleBuffer(const AudioPCMBuffer& buffer) const;
  // Reads the whole file (any format the installed libsndfile reads), mixes it to mono and
  // converts it. An unreadable file fails with conversionFailed naming the file and the reason.
  std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
  // Mono samples at the given rate.
  std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
  // Always converted, even when the buffer is already in the target format.
  std::vector<float> resampleSampleBuffer(const AudioSampleBuffer& sampleBuffer) const;
  // The captured frames as a PCM buffer in the sample buffer's own format.
  AudioPCMBuffer extractAVAudioPCMBuffer(const AudioSampleBuffer& sampleBuffer) const;

 private:
  std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate, double targetRate) const;
  bool isTargetFormat(const AudioFormat& format) const;
  std::vector<float> convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
  std::vector<float> convertMono(std::span<const float> mono, double sourceRate, double targetRate) const;
  std::vector<float> linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
  std::vector<float> extractMonoFloat32(const AudioPCMBuffer& buffer) const;

  AppLogger logger_;
  AudioFormat targetFormat_;
  bool debug_;
};

}  // namespace vornic
