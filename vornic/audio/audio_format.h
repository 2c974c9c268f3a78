#pragma once
// Small value types for PCM audio in memory: a format, a buffer of frames in that format,
// and a captured sample buffer with its optional format description.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vornic {

enum class AudioCommonFormat { pcmFormatFloat32, pcmFormatFloat64, pcmFormatInt16, pcmFormatInt32 };

struct AudioFormat {
  AudioCommonFormat commonFormat = AudioCommonFormat::pcmFormatFloat32;
  double sampleRate = 16000.0;
  std::uint32_t channelCount = 1;
  bool interleaved = false;

  // 32-bit float, non-interleaved: the form every conversion produces.
  static AudioFormat floatMono(double sampleRate) { return AudioFormat{AudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false}; }

  std::size_t bytesPerSample() const;
  // A format that PCM can actually be stored in: a positive finite rate and 1..1024 channels.
  bool isValid() const;
  // For log lines: "<rate> Hz, <n> ch, Float32, deinterleaved".
  std::string description() const;

  bool operator==(const AudioFormat&) const = default;
};

// PCM frames in one format. Non-interleaved buffers keep one plane per channel; interleaved
// buffers keep one plane whose frames hold every channel. Storage is allocated for
// frameCapacity frames; frameLength of them are valid.
class AudioPCMBuffer {
 public:
  // Throws std::invalid_argument for an invalid format; std::bad_alloc when too large.
  AudioPCMBuffer(AudioFormat format, std::int64_t frameCapacity);

  // Mono float samples copied into a one-channel non-interleaved Float32 buffer at the rate.
  static AudioPCMBuffer fromMonoFloats(std::span<const float> samples, double sampleRate);

  const AudioFormat& format() const { return format_; }
  std::int64_t frameCapacity() const { return capacity_; }
  std::int64_t frameLength() const { return length_; }
  // Clamped to [0, frameCapacity].
  void setFrameLength(std::int64_t frames);

  // Distance, in samples, between consecutive frames of one channel (channelCount when
  // interleaved, 1 otherwise).
  std::size_t stride() const { return format_.interleaved ? format_.channelCount : 1; }

  // First sample of a channel, or nullptr when the buffer does not hold that sample type or the
  // channel does not exist. Step through frames with stride().
  float* floatChannelData(std::uint32_t channel);
  const float* floatChannelData(std::uint32_t channel) const;
  std::int16_t* int16ChannelData(std::uint32_t channel);
  const std::int16_t* int16ChannelData(std::uint32_t channel) const;
  std::int32_t* int32ChannelData(std::uint32_t channel);
  const std::int32_t* int32ChannelData(std::uint32_t channel) const;
  double* float64ChannelData(std::uint32_t channel);
  const double* float64ChannelData(std::uint32_t channel) const;

  // Sample of one channel at one frame as a float in [-1, 1] (integers scaled by 2^-15 / 2^-31).
  float sampleAsFloat(std::uint32_t channel, std::int64_t frame) const;

  // Raw storage: planes one after another, each frameCapacity frames long.
  std::byte* rawData() { return storage_.data(); }
  const std::byte* rawData() const { return storage_.data(); }
  std::size_t bytesPerFrame() const;  // of all channels, for interleaved; of one channel otherwise

 private:
  std::byte* channelStart(std::uint32_t channel);
  const std::byte* channelStart(std::uint32_t channel) const;

  AudioFormat format_;
  std::int64_t capacity_ = 0;
  std::int64_t length_ = 0;
  std::vector<std::byte> storage_;
};

// Captured audio as handed over by a capture pipeline: the number of frames, the bytes of
// those frames (interleaved or planar as the description says; planar data is laid out as one
// plane per channel, each numSamples frames long) and, when the producer knows it, the
// format description.
struct AudioSampleBuffer {
  std::optional<AudioFormat> formatDescription;
  std::int64_t numSamples = 0;
  std::vector<std::byte> data;

  // Status reported when data holds fewer bytes than numSamples frames need.
  static constexpr std::int32_t kStatusDataTooShort = -12731;
};

}  // namespace vornic
