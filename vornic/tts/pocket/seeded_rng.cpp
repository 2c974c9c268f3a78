/*
 * Four 64-bit words of state are filled from one seed, and each draw, whether integer, float or
 * Gaussian, advances them through next(). Results therefore depend on the order and number of
 * earlier calls.
 */
#include "vornic/tts/pocket/seeded_rng.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace vornic {

namespace {
// k must be 1 to 63: a shift by 64 is undefined.
constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
constexpr uint32_t kFloatSteps = (1u << 24) + 1;  // draws give 0 ... 2^24
constexpr float kStep = 5.9604645e-8f;            // 2^-24
}  // namespace

SeededRNG::SeededRNG(uint64_t seed) {
  // The mixing is one-to-one, so the four words differ and cannot all be zero, a state the
  // generator would never leave.
  for (uint64_t i = 1; i <= 4; ++i) {
    uint64_t z = seed + i * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    s_[i - 1] = z ^ (z >> 31);
  }
}

uint64_t SeededRNG::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint32_t SeededRNG::next(uint32_t upperBound) {
  uint64_t m = static_cast<uint64_t>(static_cast<uint32_t>(next())) * upperBound;
  if (static_cast<uint32_t>(m) < upperBound) {
    // This is 2^32 mod upperBound. For a bound of 3 it is 1, so only a low half of 0 is redrawn.
    const uint32_t threshold = (0u - upperBound) % upperBound;
    while (static_cast<uint32_t>(m) < threshold) m = static_cast<uint64_t>(static_cast<uint32_t>(next())) * upperBound;
  }
  return static_cast<uint32_t>(m >> 32);
}

float SeededRNG::nextFloat(float lo, float hi) {
  const float d = static_cast<float>(next(kFloatSteps));
  return d * kStep * (hi - lo) + lo;
}

float SeededRNG::nextGaussian() {
  // The smallest positive float as lower end keeps log(u1) finite when the draw is 0.
  const float smallest = std::bit_cast<float>(0x00000001u);
  const float u1 = nextFloat(smallest, 1.0f);
  const float u2 = nextFloat(0.0f, 1.0f);
  const float twoPiBelow = std::bit_cast<float>(0x40C90FDAu);  // 6.283185f
  return std::sqrt(std::log(u1) * -2.0f) * std::cos(u2 * twoPiBelow);
}

}  // namespace vornic
