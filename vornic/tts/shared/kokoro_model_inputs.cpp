#include "vornic/tts/shared/kokoro_model_inputs.h"

#include <random>
#include <string>

#include "vornic/tts/shared/tts_constants.h"

namespace vornic::KokoroSynthesizer {
namespace {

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

}  // namespace

int inferTokenLength(const Model& model) { return lastDimension(model, "input_ids", 124); }
int refDim(const Model& model) { return lastDimension(model, "ref_s", 256); }

int64_t sourceNoiseLength(ModelNames::TTS::Variant variant) {
  return static_cast<int64_t>(variant.maxDurationSeconds()) * TtsConstants::audioSampleRate;
}

void fillSourceNoise(const MultiArray& array) {
  thread_local NoiseGenerator generator;
  const int64_t count = array.count();
  auto* out = array.data<uint16_t>();
  constexpr uint64_t kSpan = (1ull << 24) + 1;  // k in [0, 2^24] gives -1 + k / 2^23 in [-1, 1]
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t k = static_cast<uint64_t>((static_cast<unsigned __int128>(generator.next()) * kSpan) >> 64);
    out[i] = floatToHalf(-1.0f + static_cast<float>(k) * (1.0f / 8388608.0f));
  }
}

}  // namespace vornic::KokoroSynthesizer
