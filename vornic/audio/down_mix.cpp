/*
 * Averages the channels of each frame into one float by the cheapest route the format allows: a
 * plain copy, a strided read of float channels, or a conversion sample by sample. Each route fills
 * the same vector, sized to the frame count beforehand.
 */
#include "vornic/audio/down_mix.h"

#include <cstdint>
#include <cstring>

namespace vornic {

std::vector<float> downMixToMono(const AudioPCMBuffer& buffer) {
  const std::int64_t frames = buffer.frameLength();
  const std::uint32_t channels = buffer.format().channelCount;
  std::vector<float> mono(static_cast<std::size_t>(frames), 0.0f);
  if (channels == 1 && buffer.format().commonFormat == AudioCommonFormat::pcmFormatFloat32 && !buffer.format().interleaved) {
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (frames > 0) std::memcpy(mono.data(), buffer.floatChannelData(0), static_cast<std::size_t>(frames) * sizeof(float));
    return mono;
  }
  // Scaling by 1/channels keeps the mean within the range of its inputs: stereo 0.5 and -0.25 give
  // 0.125.
  const float scale = 1.0f / static_cast<float>(channels);
  if (buffer.format().commonFormat == AudioCommonFormat::pcmFormatFloat32) {
    const std::size_t stride = buffer.stride();
    std::vector<const float*> planes(channels);
    for (std::uint32_t c = 0; c < channels; ++c) planes[c] = buffer.floatChannelData(c);
    if (channels == 2) {
      const float* a = planes[0];
      const float* b = planes[1];
      for (std::int64_t i = 0; i < frames; ++i) {
        // The stride lets one loop serve both layouts: at a stride of 2, frame 3 is read at index
        // 6.
        const std::size_t k = static_cast<std::size_t>(i) * stride;
        mono[static_cast<std::size_t>(i)] = scale * (a[k] + b[k]);
      }
      return mono;
    }
    for (std::int64_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < channels; ++c) sum += planes[c][static_cast<std::size_t>(i) * stride];
      mono[static_cast<std::size_t>(i)] = channels == 1 ? sum : scale * sum;
    }
    return mono;
  }
  for (std::int64_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += buffer.sampleAsFloat(c, i);
    mono[static_cast<std::size_t>(i)] = channels == 1 ? sum : scale * sum;
  }
  return mono;
}

}  // namespace vornic
