/*
 * Turns raw synthesised samples into finished audio by running up to three recursive filters over
 * one buffer in place: a high-pass, an optional high shelf and an optional low-pass. Each pass
 * reads what the previous one wrote, and its history lives in locals, so a signal split across
 * calls restarts the filters at the split.
 */
#include "vornic/tts/shared/audio_post_processor.h"

#include <cmath>

namespace vornic::AudioPostProcessor {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kRumbleCutoffHz = 80.0f;
constexpr float kDeEssCornerHz = 6000.0f;
constexpr float kSmoothingCutoffHz = 10000.0f;

}  // namespace

// At 24000 Hz and 80 Hz, rc is about 0.00199 and dt about 0.0000417, giving roughly 0.979; a lower
// cutoff moves it closer to 1.
float rumbleCoefficient(float sampleRate, float cutoffHz) {
  const float rc = 1.0f / (kTwoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  return rc / (rc + dt);
}

void removeRumble(std::span<float> x, float sampleRate, float cutoffHz) {
  if (x.size() < 2) return;
  const float a = rumbleCoefficient(sampleRate, cutoffHz);
  float previousInput = x[0];
  float previousOutput = 0.0f;
  for (size_t i = 1; i < x.size(); ++i) {
    // Saved before x[i] is overwritten, because the next step needs the unfiltered value.
    const float input = x[i];
    const float y = a * (previousOutput + input - previousInput);
    previousInput = input;
    x[i] = y;
    previousOutput = y;
  }
}

void smoothHighFrequencies(std::span<float> x, float sampleRate, float cutoffHz) {
  if (x.size() < 2) return;
  const float rc = 1.0f / (kTwoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  const float b = dt / (dt + rc);
  // Seeding with the first sample lets a constant signal pass unchanged instead of ramping up from
  // zero.
  float y = x[0];
  for (size_t i = 1; i < x.size(); ++i) {
    y = (1.0f - b) * y + b * x[i];
    x[i] = y;
  }
}

ShelfCoefficients deEssCoefficients(float sampleRate, float cutoffHz, float reductionDb) {
  // The shelf's full gain is A squared, hence 40 rather than 20: -6 dB gives A of about 0.708 and
  // a high-frequency gain near 0.5.
  const float A = std::pow(10.0f, reductionDb / 40.0f);
  const float w0 = kTwoPi * cutoffHz / sampleRate;
  const float c = std::cos(w0);
  const float s = std::sin(w0);
  const float alpha = s / 1.414f;
  const float k = 2.0f * std::sqrt(A) * alpha;
  const float a0 = (A + 1.0f) - (A - 1.0f) * c + k;
  return {
      A * ((A + 1.0f) + (A - 1.0f) * c + k) / a0,
      -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c) / a0,
      A * ((A + 1.0f) + (A - 1.0f) * c - k) / a0,
      2.0f * ((A - 1.0f) - (A + 1.0f) * c) / a0,
      ((A + 1.0f) - (A - 1.0f) * c - k) / a0,
  };
}

void deEss(std::span<float> x, float sampleRate, float cutoffHz, float reductionDb) {
  if (x.size() < 3) return;
  const ShelfCoefficients q = deEssCoefficients(sampleRate, cutoffHz, reductionDb);
  // Transposed direct form II.
  float s1 = 0.0f, s2 = 0.0f;
  for (float& sample : x) {
    const float in = sample;
    const float y = q.b0 * in + s1;
    // Must run before s2 is replaced, since it needs the previous sample's s2.
    s1 = s2 + q.b1 * in - q.a1 * y;
    s2 = q.b2 * in - q.a2 * y;
    sample = y;
  }
}

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
  removeRumble(samples, sampleRate, kRumbleCutoffHz);
  // NaN compares false, so it skips the shelf like 0 does.
  if (deEssAmount < 0.0f && samples.size() >= 3) deEss(samples, sampleRate, kDeEssCornerHz, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, kSmoothingCutoffHz);
}

}  // namespace vornic::AudioPostProcessor
