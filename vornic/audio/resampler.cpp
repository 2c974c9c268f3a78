#include "vornic/audio/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vornic {

Resampler::Resampler(double inputRate, double outputRate) {
  if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 || outputRate <= 0) {
    throw std::runtime_error("invalid sample rates");
  }
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Very high quality is the best recipe for 32-bit float data (28-bit precision; the
  // 32-bit recipe only pays off for doubles and costs about twice the time).
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t s = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
  if (error || !s) {
    if (s) soxr_delete(s);
    throw std::runtime_error(error ? error : "soxr_create failed");
  }
  soxr_ = s;
}

Resampler::~Resampler() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

void Resampler::process(const float* input, std::size_t count, std::vector<float>& output, std::size_t capacityHint) {
  auto* s = static_cast<soxr_t>(soxr_);
  if (count == 0) return;
  std::size_t room = capacityHint > 0 ? capacityHint : 4096;
  while (count > 0) {
    const std::size_t start = output.size();
    output.resize(start + room);
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_error_t error = soxr_process(s, input, count, &used, output.data() + start, room, &made);
    output.resize(start + made);
    if (error) throw std::runtime_error(error);
    input += used;
    count -= used;
    // A full output buffer may leave input unconsumed; the next round makes more room.
    if (count > 0 && used == 0 && made == 0) throw std::runtime_error("resampler made no progress");
    room = std::max<std::size_t>(4096, room / 2);
  }
}

std::size_t Resampler::drain(std::vector<float>& output, std::size_t maxFrames) {
  auto* s = static_cast<soxr_t>(soxr_);
  const std::size_t start = output.size();
  output.resize(start + maxFrames);
  std::size_t made = 0;
  soxr_error_t error = soxr_process(s, nullptr, 0, nullptr, output.data() + start, maxFrames, &made);
  output.resize(start + made);
  if (error) throw std::runtime_error(error);
  return made;
}

}  // namespace vornic
