#pragma once
// The flow-matching engine's deterministic noise source: SplitMix64 seeding and xoshiro256**,
// with bounded integers and floats derived exactly one way, so a seed fixes the audio.
#include <array>
#include <cstdint>

namespace vornic {

class SeededRNG {
 public:
  explicit SeededRNG(uint64_t seed);
  uint64_t next();
  // A uniform integer in [0, bound), bound > 0 (Lemire's nearly divisionless method).
  uint32_t next(uint32_t upperBound);
  // A uniform float in the closed range [lo, hi], single precision.
  float nextFloat(float lo, float hi);
  // One Gaussian value (the cosine branch of Box-Muller; two draws).
  float nextGaussian();

  const std::array<uint64_t, 4>& state() const { return s_; }

 private:
  std::array<uint64_t, 4> s_{};
};

}  // namespace vornic
