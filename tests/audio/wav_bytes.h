#pragma once
// Hand-made WAV headers for malformed-input tests.
#include <cstdint>
#include <string>

namespace vornic::testing {

inline std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
inline std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A canonical 16-bit PCM header followed by `payload`; `declaredDataSize` is written as is.
inline std::string pcm16Wav(std::uint16_t channels, std::uint32_t rate, std::uint32_t declaredDataSize,
                            const std::string& payload) {
  std::string h = "RIFF" + le32(36 + declaredDataSize) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(channels) +
                  le32(rate) + le32(rate * channels * 2) + le16(static_cast<std::uint16_t>(channels * 2)) + le16(16) +
                  "data" + le32(declaredDataSize);
  return h + payload;
}

// n frames of one 16-bit sample per channel, all of value v.
inline std::string pcm16Frames(std::size_t samples, std::int16_t v) {
  std::string out;
  for (std::size_t i = 0; i < samples; ++i) out += le16(static_cast<std::uint16_t>(v));
  return out;
}

}  // namespace vornic::testing
