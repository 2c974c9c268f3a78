#pragma once
// Converts one live stream of mono float pieces to a fixed target rate. One resampler is kept
// across pieces: converting each piece on its own would rebuild the filter every time (its
// design costs far more than filtering a short piece) and treat every piece boundary as the
// edge of the signal. The filter holds back a few samples of the newest input until more
// arrives or flush() drains them. Not thread-safe: one owner feeds it.
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vornic {

class Resampler;

class StreamingAudioConverter {
 public:
  explicit StreamingAudioConverter(double targetRate);
  ~StreamingAudioConverter();
  StreamingAudioConverter(StreamingAudioConverter&&) noexcept;
  StreamingAudioConverter& operator=(StreamingAudioConverter&&) noexcept;

  double targetRate() const { return targetRate_; }

  // The converted samples that are ready. A piece without a rate or at the target rate passes
  // through unchanged; a piece at another rate than the previous one ends the previous stream
  // first (its tail comes out ahead of the new samples). Errors are AudioConverterError:
  // failedToCreateSourceFormat for a rate that is not finite and positive (nothing changes),
  // failedToCreateConverter when no resampler can be made, conversionFailed when converting
  // fails (the samples held back are dropped then).
  std::vector<float> convert(std::span<const float> samples, std::optional<double> sourceRate);
  // Ends the stream: the samples the filter still holds. The next piece starts a new stream.
  std::vector<float> flush();
  // Drops the held-back samples without producing them.
  void reset();
  // Some input has gone in since the stream began whose output flush() has yet to give.
  bool holdsSamples() const { return resampler_ != nullptr; }

 private:
  double targetRate_;
  double sourceRate_ = 0;
  std::unique_ptr<Resampler> resampler_;
};

}  // namespace vornic
