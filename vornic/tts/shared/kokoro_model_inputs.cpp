/*
 * Sizes the model's inputs and fills its noise input with uniform random half-precision values in
 * [-1, 1]. Dimensions come from the model description where usable, otherwise from fixed
 * fallbacks. Noise flows from a per-thread generator through a small float block into the array,
 * using hardware conversion when the CPU has it.
 */
#include "vornic/tts/shared/kokoro_model_inputs.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <random>
#include <string>

#include "vornic/tts/shared/tts_constants.h"

namespace vornic::KokoroSynthesizer {
namespace {

// The fallback covers a missing input, a shape of fewer than two dimensions and a last dimension
// that is zero or negative.
int lastDimension(const Model& model, const std::string& name, int fallback) {
  const FeatureDescription* f = model.modelDescription().input(name);
  if (!f || f->shape.size() < 2) return fallback;
  const int64_t last = f->shape.back();
  return last > 0 ? static_cast<int>(last) : fallback;
}

// xoshiro256**: the noise is megabytes per chunk, so the generator must be cheap.
struct NoiseGenerator {
  uint64_t s[4];
  NoiseGenerator() {
    std::random_device rd;
    // An all-zero state would produce zeros forever; the constant keeps a word nonzero even when
    // both draws are zero.
    for (auto& v : s) v = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

#if defined(__x86_64__)
// Call only after the CPU check, as other processors would fault on these instructions. Unaligned
// loads and stores accept any offset, and the last n % 8 values go through floatToHalf.
__attribute__((target("avx,f16c"))) void floatsToHalvesF16C(const float* in, uint16_t* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
  for (; i < n; ++i) out[i] = floatToHalf(in[i]);
}
#endif

// Rounded to nearest even, like floatToHalf.
void floatsToHalves(const float* in, uint16_t* out, int64_t n) {
#if defined(__x86_64__)
  // Detected once, on the first call, then reused.
  static const bool f16c = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  }();
  if (f16c) return floatsToHalvesF16C(in, out, n);
#endif
  for (int64_t i = 0; i < n; ++i) out[i] = floatToHalf(in[i]);
}

}  // namespace

int inferTokenLength(const Model& model) { return lastDimension(model, "input_ids", 124); }
int refDim(const Model& model) { return lastDimension(model, "ref_s", 256); }

int64_t sourceNoiseLength(ModelNames::TTS::Variant variant) {
  return static_cast<int64_t>(variant.maxDurationSeconds()) * TtsConstants::audioSampleRate;
}

void fillSourceNoise(const MultiArray& array) {
  // One generator per thread avoids locking; it is seeded on the thread's first call and continues
  // across later ones.
  thread_local NoiseGenerator generator;
  const int64_t count = array.count();
  auto* out = array.data<uint16_t>();
  constexpr uint64_t kSpan = (1ull << 24) + 1;  // k in [0, 2^24] gives -1 + k / 2^23 in [-1, 1]
  // Drawn into a small block and converted in one pass: the noise is megabytes per chunk and
  // converting value by value cost ten times the drawing.
  constexpr int64_t kBlock = 1024;
  alignas(32) float block[kBlock];
  for (int64_t base = 0; base < count; base += kBlock) {
    const int64_t n = std::min(kBlock, count - base);
    for (int64_t i = 0; i < n; ++i) {
      // The high 64 bits of the product scale the draw to [0, 2^24] without a division: a draw of
      // 2^63 gives k = 8388608, which becomes 0.0. Every such k is exact in a float.
      const uint64_t k = static_cast<uint64_t>((static_cast<unsigned __int128>(generator.next()) * kSpan) >> 64);
      block[i] = -1.0f + static_cast<float>(k) * (1.0f / 8388608.0f);
    }
    floatsToHalves(block, out + base, n);
  }
}

}  // namespace vornic::KokoroSynthesizer
