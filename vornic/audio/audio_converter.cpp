/*
 * Turns PCM buffers, sample buffers, float spans and audio files into a vector of float samples at
 * the target rate. One or two channels are averaged and run through a Resampler in convertMono;
 * three or more go to linearResample, which interpolates between neighbouring frames. Files are
 * read in chunks that all feed one Resampler, whatever their channel count. Each Resampler is
 * local to its call, fed first and drained last, so no audio state passes from one call to the
 * next. Runtime errors of the resampler and file errors are rethrown as AudioConverterError.
 */
#include "vornic/audio/audio_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "vornic/audio/audio_file.h"
#include "vornic/audio/decimal_text.h"
#include "vornic/audio/down_mix.h"
#include "vornic/audio/resampler.h"

namespace vornic {

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
  // A missing cause reads "Unknown error"; an empty string counts as a cause and leaves nothing
  // after the colon.
  return AudioConverterError(Kind::conversionFailed,
                             "Audio conversion failed: " + (underlying ? *underlying : std::string("Unknown error")));
}
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  return AudioConverterError(Kind::sampleBufferCopyFailed,
                             "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")", status);
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
  return AudioConverterError(Kind::failedToCreateConverter, "Failed to create audio converter");
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return AudioConverterError(Kind::failedToCreateBuffer, "Failed to create conversion buffer");
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return AudioConverterError(Kind::sampleBufferFormatMissing,
                             "Sample buffer is missing a valid audio format description.");
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return AudioConverterError(Kind::failedToCreateSourceFormat,
                             "Failed to create a source audio format description for CMSampleBuffer.");
}

namespace {

// Buffers are allocated here so that a size the machine cannot hold becomes our error.
AudioPCMBuffer makeBuffer(const AudioFormat& format, std::int64_t frames) {
  // A standard container reports a size beyond its limit with length_error and refused memory with
  // bad_alloc, so both must be caught.
  try {
    return AudioPCMBuffer(format, frames);
  } catch (const std::bad_alloc&) {
    throw AudioConverterError::failedToCreateBuffer();
  } catch (const std::length_error&) {
    throw AudioConverterError::failedToCreateBuffer();
  } catch (const std::invalid_argument&) {
    throw AudioConverterError::failedToCreateBuffer();
  }
}

// Output frames for a rate change, rounded up; 64-bit so long recordings cannot overflow.
std::int64_t outputCapacity(double targetRate, double sourceRate, std::int64_t frames) {
  // For example, 1,000 frames from 48,000 to 16,000 Hz give 333.3, rounded up to 334.
  const double capacity = std::ceil(targetRate / sourceRate * static_cast<double>(frames));
  // The negated comparison also refuses NaN, which infinity times zero frames would give. The
  // upper bound keeps the cast defined and leaves room for the caller to add a margin and for the
  // size in bytes.
  if (!(capacity >= 0) || capacity > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 8)) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  return static_cast<std::int64_t>(capacity);
}

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat.value_or(AudioFormat::floatMono(16000.0))),
      debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"), targetFormat_(AudioFormat::floatMono(sampleRate)), debug_(debug) {}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
  // All four fields must match exactly. A mono buffer that differs only in its interleaved flag
  // therefore takes the conversion path.
  return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
         format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
  if (isTargetFormat(buffer.format())) {
    const float* data = buffer.floatChannelData(0);
    if (!data || buffer.frameLength() == 0) return {};
    std::vector<float> out(static_cast<std::size_t>(buffer.frameLength()));
    const std::size_t stride = buffer.stride();
    // Stepping by the stride picks one channel's samples, which do not lie side by side when the
    // channels are interleaved.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = data[i * stride];
    return out;
  }
  return convertBuffer(buffer, targetFormat_);
}

// Only the rate of the given format shapes the result: its channel count and sample type are
// checked for validity but not otherwise used, so the output is mono float in either case.
std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
  // This branch comes before the validity checks below, so linearResample makes its own check of
  // the target format.
  if (buffer.format().channelCount >= 3) return linearResample(buffer, format);
  if (!buffer.format().isValid() || !format.isValid()) throw AudioConverterError::failedToCreateConverter();
  const AudioFormat& source = buffer.format();
  if (source.channelCount == 1 && source.commonFormat == AudioCommonFormat::pcmFormatFloat32 && !source.interleaved) {
    // Planar mono float is read in place instead of being copied. The span stays valid because
    // convertMono finishes before the buffer can go away, and an empty buffer becomes an empty
    // span.
    const float* data = buffer.frameLength() > 0 ? buffer.floatChannelData(0) : nullptr;
    return convertMono(std::span<const float>(data, data ? static_cast<std::size_t>(buffer.frameLength()) : 0),
                       source.sampleRate, format.sampleRate);
  }
  // One or two channels: their average is the mono signal the resampler sees.
  const std::vector<float> mono = downMixToMono(buffer);
  return convertMono(mono, source.sampleRate, format.sampleRate);
}

std::vector<float> AudioConverter::convertMono(std::span<const float> mono, double sourceRate, double targetRate) const {
  const auto inputFrames = static_cast<std::int64_t>(mono.size());
  // Computed even when the rates are equal, so an impossible size is refused before a resampler is
  // built.
  const std::int64_t capacity = outputCapacity(targetRate, sourceRate, inputFrames);
  std::vector<float> result;
  if (targetRate == sourceRate) {
    result.assign(mono.begin(), mono.end());
  } else {
    // The optional separates construction from use: a failure here means no converter could be
    // made, while one during processing is reported as a failed conversion with the resampler's
    // message.
    std::optional<Resampler> resampler;
    try {
      resampler.emplace(sourceRate, targetRate);
    } catch (const std::runtime_error&) {
      throw AudioConverterError::failedToCreateConverter();
    }
    try {
      // The extra 256 samples leave room for output beyond the computed count without a
      // reallocation. The vector can still grow past that.
      result.reserve(static_cast<std::size_t>(capacity) + 256);
    } catch (const std::exception&) {
      throw AudioConverterError::failedToCreateBuffer();
    }
    try {
      // One pass over the whole input, sized so that it normally converts everything ...
      resampler->process(mono.data(), mono.size(), result);
      // ... then the drain collects the tail the filter still holds.
      resampler->finish(result);
    } catch (const std::runtime_error& e) {
      throw AudioConverterError::conversionFailed(std::string(e.what()));
    } catch (const std::bad_alloc&) {
      throw AudioConverterError::failedToCreateBuffer();
    }
  }
  if (debug_) {
    // Without input the ratio is logged as 0 instead of dividing by zero.
    const double ratio = inputFrames > 0 ? static_cast<double>(result.size()) / static_cast<double>(inputFrames) : 0.0;
    logger_.debug(fmt::format("Audio conversion: {} samples → {} samples, ratio: {}", inputFrames, result.size(),
                              decimalText(ratio)));
  }
  return result;
}

std::vector<float> AudioConverter::linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
  // Integer buffers are averaged too (scaled to [-1, 1]). An empty buffer gives no samples,
  // as an empty mono buffer does, storage or not.
  if (!format.isValid()) throw AudioConverterError::failedToCreateConverter();
  // Leaves before the rates are compared, so an empty buffer gives an empty result even where the
  // step up in rate would be refused.
  if (buffer.frameLength() == 0) return {};
  // The same bound on the step up in rate as the resampler's.
  const double bufferRate = buffer.format().sampleRate;
  // A source rate of 0 skips this test but is still refused: the ratio below becomes 0 and the
  // frame count infinite.
  if (bufferRate > 0 && format.sampleRate > bufferRate * kMaxUpsamplingRatio) {
    throw AudioConverterError::failedToCreateConverter();
  }
  const std::uint32_t channels = buffer.format().channelCount;
  const std::int64_t frames = buffer.frameLength();
  std::vector<float> mono = downMixToMono(buffer);
  const double sourceRate = buffer.format().sampleRate;
  const double targetRate = format.sampleRate;
  if (debug_) {
    logger_.debug(fmt::format("Manual resampling: {} channels → mono, {}Hz → {}Hz", channels, decimalText(sourceRate),
                              decimalText(targetRate)));
  }
  if (sourceRate == targetRate) return mono;

  // Source frames per output frame: 48,000 to 16,000 Hz gives 3.
  const double ratio = sourceRate / targetRate;
  // A partial frame at the end is dropped, unlike in outputCapacity, which rounds up. With a ratio
  // of 3, ten frames give 3 outputs, taken at positions 0, 3 and 6.
  const double count = std::trunc(static_cast<double>(frames) / ratio);
  if (!(count >= 0) || count > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 8)) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  std::vector<float> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The position is computed from i each time, not summed up, so rounding errors do not build up
    // over a long recording.
    const double p = ratio * static_cast<double>(i);
    const auto j = static_cast<std::int64_t>(p);
    const float f = static_cast<float>(p - static_cast<double>(j));
    if (j < frames - 1) {
      // From 44,100 to 16,000 Hz the ratio is 2.75625, so output 2 lies at 5.5125: 0.4875 of frame
      // 5 plus 0.5125 of frame 6.
      out[i] = (1.0f - f) * mono[static_cast<std::size_t>(j)] + mono[static_cast<std::size_t>(j + 1)] * f;
    } else if (j < frames) {
      // The last frame has no right neighbour and is repeated. Two frames doubled in rate are read
      // at 0, 0.5, 1 and 1.5, and the last two outputs both equal frame 1.
      out[i] = mono[static_cast<std::size_t>(j)];
    } else {
      // The count keeps positions below the frame count except for rounding, so this branch guards
      // the index.
      out[i] = 0.0f;
    }
  }
  return out;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
  // Held in an optional so that a failure to open is translated apart from the reading below.
  std::optional<AudioFile> file;
  try {
    file.emplace(path);
  } catch (const AudioFileError& e) {
    throw AudioConverterError::conversionFailed(e.errorDescription());
  }
  const AudioFormat format = file->processingFormat();
  const double rate = format.sampleRate;
  const double targetRate = targetFormat_.sampleRate;
  if (!targetFormat_.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
  // About one second per chunk, never less than 4,096 frames. A header may claim a length its
  // file does not hold, so a chunk is also kept to 2^22 samples of all channels (16 MiB): a
  // second of the most channels at the highest rate would be gigabytes.
  constexpr std::int64_t kMaxChunkSamples = std::int64_t{1} << 22;
  // Stereo at 44,100 Hz gets 44,100 frames, while 64 channels at 192,000 Hz are cut to 65,536. The
  // inner maximum matters above 1,024 channels, where the sample limit would fall below 4,096 and
  // std::clamp must not get a lower bound above its upper one. Capping the rate first keeps the
  // cast to an integer defined.
  const std::int64_t chunkFrames = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::min(rate, static_cast<double>(std::numeric_limits<std::int32_t>::max()))), 4096,
      std::max<std::int64_t>(4096, kMaxChunkSamples / format.channelCount));
  // A short file gets a buffer no longer than its declared length, but at least one frame, so a
  // file that declares 0 can still be read.
  AudioPCMBuffer chunk = makeBuffer(format, std::min<std::int64_t>(chunkFrames, std::max<std::int64_t>(file->length(), 1)));

  // Each mono chunk goes straight into one resampler for the whole file instead of into a
  // full-length copy first: the same samples, without holding the recording twice.
  std::optional<Resampler> resampler;
  // At equal rates no resampler exists and the mono samples are appended as they are.
  if (rate != targetRate) {
    try {
      resampler.emplace(rate, targetRate);
    } catch (const std::runtime_error&) {
      throw AudioConverterError::failedToCreateConverter();
    }
  }
  std::vector<float> result;
  try {
    // A header may claim more than memory holds; then the vector grows with what is read.
    const double expected = std::ceil(targetRate / rate * static_cast<double>(file->length()));
    // The reservation only saves reallocations, so its failure is swallowed and reading goes on.
    // An estimate of 2^31 samples or more is not reserved at all.
    if (expected < static_cast<double>(std::int64_t{1} << 31)) result.reserve(static_cast<std::size_t>(expected) + 256);
  } catch (const std::exception&) {
  }
  std::int64_t inputFrames = 0;
  try {
    while (true) {
      std::int64_t remaining = file->length() - file->framePosition();
      // Headers can under-declare; keep reading until the library reports the end.
      if (remaining <= 0) remaining = chunk.frameCapacity();
      const std::int64_t want = std::min(remaining, chunk.frameCapacity());
      // A read of 0 frames is the only normal way out of the loop. Even after the declared length
      // has been reached, one more read is made to confirm the end.
      if (file->read(chunk, want) == 0) break;
      // Counts what the chunk really holds, which may be less than was asked for.
      inputFrames += chunk.frameLength();
      // The mono samples are taken out before the next read reuses the chunk.
      const std::vector<float> mono = extractMonoFloat32(chunk);
      if (resampler) {
        // The resampler keeps its filter state from chunk to chunk, so the chunk borders leave no
        // seam. Draining it here, or using a new one for each chunk, would break that.
        resampler->process(mono.data(), mono.size(), result);
      } else {
        result.insert(result.end(), mono.begin(), mono.end());
      }
    }
    // With no frames read there is no tail to collect, and the result stays empty.
    if (resampler && inputFrames > 0) {
      // End of input: the drain collects the tail the filter still holds.
      resampler->finish(result);
    }
  } catch (const AudioFileError& e) {
    throw AudioConverterError::conversionFailed(e.errorDescription());
  } catch (const std::runtime_error& e) {
    throw AudioConverterError::conversionFailed(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  if (debug_ && resampler) {
    const double ratio = inputFrames > 0 ? static_cast<double>(result.size()) / static_cast<double>(inputFrames) : 0.0;
    logger_.debug(fmt::format("Audio conversion: {} samples → {} samples, ratio: {}", inputFrames, result.size(),
                              decimalText(ratio)));
  }
  return result;
}

// Gives a chunk as mono samples at its own rate. Planar mono float is copied unchanged, and other
// layouts go through the down-mix, including mono integer audio, which needs scaling to float.
std::vector<float> AudioConverter::extractMonoFloat32(const AudioPCMBuffer& buffer) const {
  if (buffer.frameLength() == 0) return {};
  const AudioFormat& f = buffer.format();
  if (f.channelCount == 1 && f.commonFormat == AudioCommonFormat::pcmFormatFloat32 && !f.interleaved) {
    const float* data = buffer.floatChannelData(0);
    if (!data) return {};
    return std::vector<float>(data, data + buffer.frameLength());
  }
  if (!AudioFormat::floatMono(f.sampleRate).isValid()) throw AudioConverterError::failedToCreateSourceFormat();
  return downMixToMono(buffer);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
  // Empty input returns before the rate is looked at, so it gives no error even with an invalid
  // rate.
  if (samples.empty()) return {};
  if (sampleRate == targetFormat_.sampleRate) return std::vector<float>(samples.begin(), samples.end());
  return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double targetRate) const {
  // Both rates are checked here because convertMono divides by the source rate without a check of
  // its own.
  if (!AudioFormat::floatMono(sourceRate).isValid() || !AudioFormat::floatMono(targetRate).isValid()) {
    throw AudioConverterError::failedToCreateSourceFormat();
  }
  // The samples already are a mono float buffer at the source rate: convert them in place of
  // copying them into one.
  return convertMono(samples, sourceRate, targetRate);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const AudioSampleBuffer& sampleBuffer) const {
  // Takes no shortcut for the target format: convertMono already copies when the rates are equal.
  // The temporary buffer lives until convertBuffer returns.
  return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

AudioPCMBuffer AudioConverter::extractAVAudioPCMBuffer(const AudioSampleBuffer& sampleBuffer) const {
  if (!sampleBuffer.formatDescription) throw AudioConverterError::sampleBufferFormatMissing();
  const AudioFormat format = *sampleBuffer.formatDescription;
  if (!format.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
  // A negative count has to stop here, as the cast to an unsigned size below would make it huge.
  if (sampleBuffer.numSamples < 0) throw AudioConverterError::failedToCreateBuffer();
  AudioPCMBuffer buffer = makeBuffer(format, sampleBuffer.numSamples);
  buffer.setFrameLength(sampleBuffer.numSamples);
  if (sampleBuffer.numSamples != 0) {
    // Bytes for all channels: 480 frames of 16-bit stereo need 480 x 2 x 2 = 1,920.
    const auto needed = static_cast<std::size_t>(sampleBuffer.numSamples) * format.channelCount * format.bytesPerSample();
    // Too little data is an error, while bytes past the needed size are ignored. With zero samples
    // the data is not looked at.
    if (sampleBuffer.data.size() < needed) {
      throw AudioConverterError::sampleBufferCopyFailed(AudioSampleBuffer::kStatusDataTooShort);
    }
    // The bytes are copied as one block with no reordering, so they must already have the layout
    // the format describes.
    std::memcpy(buffer.rawData(), sampleBuffer.data.data(), needed);
  }
  return buffer;
}

}  // namespace vornic
