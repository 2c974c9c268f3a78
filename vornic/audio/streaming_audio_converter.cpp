/*
 * Feeds the pieces of a live stream through one resampler, kept until the source rate changes or
 * the stream is ended. Each piece is checked first, a change of rate then drains the old resampler
 * into the result, and the new samples follow, converted or copied. A null resampler means that no
 * stream is open; a failed conversion leaves it null, so the next piece starts afresh.
 */
#include "vornic/audio/streaming_audio_converter.h"

#include <cmath>
#include <new>
#include <stdexcept>

#include "vornic/audio/audio_converter.h"
#include "vornic/audio/resampler.h"

namespace vornic {

StreamingAudioConverter::StreamingAudioConverter(double targetRate) : targetRate_(targetRate) {}
// Defined here, where Resampler is a complete type, because unique_ptr has to delete it.
StreamingAudioConverter::~StreamingAudioConverter() = default;
StreamingAudioConverter::StreamingAudioConverter(StreamingAudioConverter&&) noexcept = default;
StreamingAudioConverter& StreamingAudioConverter::operator=(StreamingAudioConverter&&) noexcept = default;

std::vector<float> StreamingAudioConverter::convert(std::span<const float> samples, std::optional<double> sourceRate) {
  const bool passThrough = !sourceRate || *sourceRate == targetRate_;
  if (!passThrough && !(std::isfinite(*sourceRate) && *sourceRate > 0))
    throw AudioConverterError::failedToCreateSourceFormat();
  // After the rate check, so a bad rate throws even with no samples, but before any switch: an
  // empty piece never ends the stream.
  if (samples.empty()) return {};
  std::unique_ptr<Resampler> next;
  if (!passThrough && !(resampler_ && *sourceRate == sourceRate_)) {
    // Made before the previous stream ends, so that a refused rate loses nothing held back.
    try {
      next = std::make_unique<Resampler>(*sourceRate, targetRate_);
    } catch (const std::runtime_error&) {
      throw AudioConverterError::failedToCreateConverter();
    }
  }
  std::vector<float> out;
  if (resampler_ && (passThrough || next)) out = flush();
  if (passThrough) {
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
  }
  if (next) {
    resampler_ = std::move(next);
    sourceRate_ = *sourceRate;
  }
  try {
    // The last argument is the expected output: 1,600 samples from 48 kHz to 16 kHz give
    // ceil(533.3) = 534.
    resampler_->process(samples.data(), samples.size(), out,
                        static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) * targetRate_ / sourceRate_)));
  } catch (const std::runtime_error& e) {
    resampler_.reset();
    throw AudioConverterError::conversionFailed(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    resampler_.reset();
    throw AudioConverterError::failedToCreateBuffer();
  }
  return out;
}

std::vector<float> StreamingAudioConverter::flush() {
  std::vector<float> out;
  if (!resampler_) return out;
  // Once drained, libsoxr takes no more input: the next piece needs a new resampler.
  const std::unique_ptr<Resampler> ending = std::move(resampler_);
  try {
    ending->finish(out);
  } catch (const std::runtime_error& e) {
    // The member was emptied before draining, so a failure here still leaves the stream ended.
    throw AudioConverterError::conversionFailed(std::string(e.what()));
  }
  return out;
}

void StreamingAudioConverter::reset() { resampler_.reset(); }

}  // namespace vornic
