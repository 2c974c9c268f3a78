/*
 * Describes PCM layouts and stores frames in them as one block of bytes. A buffer checks its
 * format and sizes its storage once, at construction; afterwards only the frame length moves,
 * within the capacity. The typed accessors and sampleAsFloat find samples through channelStart,
 * which turns a channel number into a byte offset for either layout. Callers then step from frame
 * to frame with stride().
 */
#include "vornic/audio/audio_format.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace vornic {

std::size_t AudioFormat::bytesPerSample() const {
  switch (commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32: return 4;
    case AudioCommonFormat::pcmFormatFloat64: return 8;
    case AudioCommonFormat::pcmFormatInt16: return 2;
    case AudioCommonFormat::pcmFormatInt32: return 4;
  }
  // Reached only by a value outside the enumeration.
  return 4;
}

bool AudioFormat::isValid() const {
  return std::isfinite(sampleRate) && sampleRate > 0 && channelCount >= 1 && channelCount <= 1024;
}

std::string AudioFormat::description() const {
  const char* name = "Float32";
  switch (commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32: name = "Float32"; break;
    case AudioCommonFormat::pcmFormatFloat64: name = "Float64"; break;
    case AudioCommonFormat::pcmFormatInt16: name = "Int16"; break;
    case AudioCommonFormat::pcmFormatInt32: name = "Int32"; break;
  }
  return fmt::format("{} Hz, {} ch, {}, {}", sampleRate, channelCount, name,
                     interleaved ? "interleaved" : "deinterleaved");
}

AudioPCMBuffer::AudioPCMBuffer(AudioFormat format, std::int64_t frameCapacity) : format_(format) {
  if (!format_.isValid()) throw std::invalid_argument("invalid audio format: " + format_.description());
  if (frameCapacity < 0) throw std::invalid_argument("negative frame capacity");
  capacity_ = frameCapacity;
  // The product is formed in 128 bits because it could wrap in 64 and pass the limit check with a
  // small value. For example, 100 stereo Int16 frames need 100 * 2 * 2 = 400 bytes.
  const auto total = static_cast<unsigned __int128>(frameCapacity) * format_.channelCount * format_.bytesPerSample();
  if (total > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  storage_.resize(static_cast<std::size_t>(total));
}

AudioPCMBuffer AudioPCMBuffer::fromMonoFloats(std::span<const float> samples, double sampleRate) {
  AudioPCMBuffer buffer(AudioFormat::floatMono(sampleRate), static_cast<std::int64_t>(samples.size()));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!samples.empty()) std::memcpy(buffer.rawData(), samples.data(), samples.size() * sizeof(float));
  buffer.setFrameLength(static_cast<std::int64_t>(samples.size()));
  return buffer;
}

void AudioPCMBuffer::setFrameLength(std::int64_t frames) {
  length_ = frames < 0 ? 0 : (frames > capacity_ ? capacity_ : frames);
}

// A stereo Int16 frame counts 4 bytes when interleaved and 2 when planar, where it covers one
// plane only.
std::size_t AudioPCMBuffer::bytesPerFrame() const {
  return format_.bytesPerSample() * (format_.interleaved ? format_.channelCount : 1);
}

std::byte* AudioPCMBuffer::channelStart(std::uint32_t channel) {
  // The cast to const selects the other overload; without it this function would call itself.
  return const_cast<std::byte*>(static_cast<const AudioPCMBuffer*>(this)->channelStart(channel));
}

const std::byte* AudioPCMBuffer::channelStart(std::uint32_t channel) const {
  if (channel >= format_.channelCount || storage_.empty()) return nullptr;
  const std::size_t bps = format_.bytesPerSample();
  if (format_.interleaved) return storage_.data() + channel * bps;
  // Planes are spaced by capacity, not by frame length, so changing the length moves no channel.
  // With a capacity of 100 Float32 frames, channel 1 starts at byte 400; interleaved it would
  // start at byte 4.
  return storage_.data() + static_cast<std::size_t>(capacity_) * bps * channel;
}

// Each use defines a mutable and a const accessor. The sample type is compared before the cast, so
// bytes are not reinterpreted as another type.
#define VORNIC_CHANNEL_ACCESSOR(Type, name, kind)                                              \
  Type* AudioPCMBuffer::name(std::uint32_t channel) {                                          \
    return format_.commonFormat == AudioCommonFormat::kind ? reinterpret_cast<Type*>(channelStart(channel)) : nullptr; \
  }                                                                                            \
  const Type* AudioPCMBuffer::name(std::uint32_t channel) const {                              \
    return format_.commonFormat == AudioCommonFormat::kind ? reinterpret_cast<const Type*>(channelStart(channel)) : nullptr; \
  }
VORNIC_CHANNEL_ACCESSOR(float, floatChannelData, pcmFormatFloat32)
VORNIC_CHANNEL_ACCESSOR(std::int16_t, int16ChannelData, pcmFormatInt16)
VORNIC_CHANNEL_ACCESSOR(std::int32_t, int32ChannelData, pcmFormatInt32)
VORNIC_CHANNEL_ACCESSOR(double, float64ChannelData, pcmFormatFloat64)
#undef VORNIC_CHANNEL_ACCESSOR

float AudioPCMBuffer::sampleAsFloat(std::uint32_t channel, std::int64_t frame) const {
  // The channel must exist and the frame must lie within the capacity, as neither is checked here.
  // Frame 5 of an interleaved stereo buffer has index 10.
  const std::size_t index = static_cast<std::size_t>(frame) * stride();
  switch (format_.commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32: return floatChannelData(channel)[index];
    case AudioCommonFormat::pcmFormatFloat64: return static_cast<float>(float64ChannelData(channel)[index]);
    // -32768 maps to exactly -1, while 32767 stays just below 1.
    case AudioCommonFormat::pcmFormatInt16: return static_cast<float>(int16ChannelData(channel)[index]) * (1.0f / 32768.0f);
    case AudioCommonFormat::pcmFormatInt32:
      // The product is exact in double and only the final cast rounds, so 2147483647 becomes 1.0f.
      return static_cast<float>(static_cast<double>(int32ChannelData(channel)[index]) * (1.0 / 2147483648.0));
  }
  return 0.0f;
}

}  // namespace vornic
