#pragma once
// In-place filters for synthesised speech (mono float samples). Every call starts from a fresh
// filter state, so different buffers can be filtered on different threads.
#include <span>

namespace vornic::AudioPostProcessor {

// First-order high-pass: removes rumble and DC offset. The first sample stays as it is.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
// First-order low-pass.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);
// Second-order high shelf above cutoffHz (Q 0.707): a negative gain softens sibilants.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);
// Rumble removal at 80 Hz, then a 6 kHz shelf of deEssAmount dB when that is negative, then
// (when asked) smoothing at 10 kHz.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

// The filters' coefficients, for callers that check or reuse them.
float rumbleCoefficient(float sampleRate, float cutoffHz);
struct ShelfCoefficients {
  float b0, b1, b2, a1, a2;  // normalised by a0
};
ShelfCoefficients deEssCoefficients(float sampleRate, float cutoffHz, float reductionDb);

}  // namespace vornic::AudioPostProcessor
