/*
 * Builds a mono 16-bit WAV file in one byte vector. After the input checks, one pass finds the
 * peak, the 44-byte header is written, and a second pass scales and quantises the samples behind
 * it.
 */
#include "vornic/audio/audio_wav.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace vornic {

AudioWAVError AudioWAVError::invalidSampleRate(double rate) {
  return AudioWAVError(Kind::invalidSampleRate, fmt::format("Invalid WAV sample rate: {}", rate));
}
AudioWAVError AudioWAVError::tooManySamples(std::size_t count) {
  return AudioWAVError(Kind::tooManySamples, fmt::format("Too many samples for one WAV file: {}", count));
}

namespace {
// Low byte first whatever the host's byte order, as RIFF requires: 44100 (0xAC44) becomes 44 AC 00
// 00.
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
}  // namespace

namespace AudioWAV {

std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate) {
  // Negated so that NaN is refused too; the upper bound keeps the doubled rate in the header
  // within 32 bits.
  if (!(sampleRate > 0) || !(sampleRate < 2147483648.0)) throw AudioWAVError::invalidSampleRate(sampleRate);
  constexpr std::uint64_t kMaxSamples = (0xFFFFFFFFull - 36) / 2;  // 2,147,483,629
  if (samples.size() > kMaxSamples) throw AudioWAVError::tooManySamples(samples.size());

  float peak = 0.0f;
  // A NaN never becomes the peak: std::max keeps its first argument when the comparison is false.
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  if (samples.empty()) peak = 1.0f;

  const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out(44 + static_cast<std::size_t>(dataSize));
  std::uint8_t* h = out.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes, hence 36 and not 44.
  put32(h + 4, 36 + dataSize);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 1);
  put32(h + 24, static_cast<std::uint32_t>(sampleRate));
  put32(h + 28, static_cast<std::uint32_t>(sampleRate * 2));
  put16(h + 32, 2);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, dataSize);

  std::uint8_t* p = h + 44;
  for (float s : samples) {
    // Silence has a peak of 0 and stays undivided: 0/0 would be NaN and end up at full scale.
    const float x = peak > 0 ? s / peak : s;
    // With a peak of 0.5, a sample of -0.25 becomes -0.5, then -16383.5, which the cast cuts to
    // -16383.
    const float v = x < 1.0f ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
    // NaN (from non-finite input) compares false above and lands on full scale, never UB.
    const auto q = std::isnan(v) ? std::int16_t{32767} : static_cast<std::int16_t>(v);
    put16(p, static_cast<std::uint16_t>(q));
    p += 2;
  }
  return out;
}

}  // namespace AudioWAV
}  // namespace vornic
