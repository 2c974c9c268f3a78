#pragma once
// Streaming mono sample-rate conversion over libsoxr at its highest quality setting.
// Input is pushed block by block; flush() drains the filter tail the resampler holds back,
// so no audio is lost at the end of a stream.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vornic {

// The largest step up in rate a conversion takes: output samples for each input sample. The
// lowest rate a file may give (1 kHz) to the highest any component asks for (48 kHz) is 48;
// a rate below 1/64 of the target is a damaged one, which would turn every input sample into
// that many output samples (16,000 of them at 1 Hz).
inline constexpr double kMaxUpsamplingRatio = 64;

class Resampler {
 public:
  // Throws std::runtime_error (with libsoxr's reason) when no resampler can be made for the
  // rates (non-positive, not finite, a step up of more than kMaxUpsamplingRatio, or a ratio
  // libsoxr refuses).
  Resampler(double inputRate, double outputRate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Consumes all `count` samples and appends whatever output is ready. `capacityHint` is
  // the number of output frames to make room for up front.
  void process(const float* input, std::size_t count, std::vector<float>& output, std::size_t capacityHint = 0);
  // Signals the end of input and appends up to `maxFrames` frames of the remaining tail;
  // returns how many were appended. Call until it returns 0.
  std::size_t drain(std::vector<float>& output, std::size_t maxFrames = 4096);
  // Drains the whole tail, block by block; afterEachBlock (when given) runs after each one,
  // so a caller can write the output away as it comes.
  void finish(std::vector<float>& output, const std::function<void()>& afterEachBlock = {});

 private:
  void* soxr_ = nullptr;
  double ratio_ = 1.0;
  std::vector<float> scratch_;
};

}  // namespace vornic
