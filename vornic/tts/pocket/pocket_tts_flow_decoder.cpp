/*
 * Turns one transformer output into one audio latent by starting from random noise and moving it,
 * in equal time steps from 0 to 1, along the velocity a model predicts. flowDecode owns the loop
 * and the latent, and runFlowDecoderStep makes one prediction per step. The transformer output is
 * flattened once and serves as the condition of every step.
 */
#include <cmath>
#include <stdexcept>

#include "vornic/ml/feature_value.h"
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

namespace vornic::PocketTtsSynthesizer {

namespace {

constexpr int kLatent = PocketTtsConstants::latentDim;

// A [1, dim] copy of the first dim values.
MultiArray reshapeToFlat(const MultiArray& array, int dim) {
  // Checked before the copy, which reads dim values; extra values are ignored.
  if (!array || array.count() < dim)
    throw PocketTTSError::processingFailed("Transformer output holds fewer than " + std::to_string(dim) + " values");
  MultiArray flat({1, dim}, MultiArrayDataType::Float32);
  float* out = flat.data<float>();
  for (int i = 0; i < dim; ++i) out[i] = array.floatAt(i);
  return flat;
}

MultiArray scalar(float value) {
  MultiArray a({1, 1}, MultiArrayDataType::Float32);
  a.data<float>()[0] = value;
  return a;
}

// The latent must hold at least kLatent values, since the copy below does not check its size.
std::vector<float> runFlowDecoderStep(const MultiArray& transformerOut, const std::vector<float>& latent, float s,
                                      float t, const Model& model) {
  MultiArray x({1, kLatent}, MultiArrayDataType::Float32);
  std::copy(latent.begin(), latent.begin() + kLatent, x.data<float>());
  DictionaryFeatureProvider input;
  input.set("transformer_out", transformerOut);
  input.set("latent", x);
  input.set("s", scalar(s));
  input.set("t", scalar(t));
  auto out = model.prediction(input);
  // The model has one output; its name does not matter.
  const auto& outputs = model.modelDescription().outputs;
  std::optional<FeatureValue> value;
  if (!outputs.empty()) value = out->featureValue(outputs.front().name);
  // Falls back to the first name among the actual results when the description lists no output or
  // the listed one is absent.
  if (!value) {
    const auto names = out->featureNames();
    if (!names.empty()) value = out->featureValue(*names.begin());
  }
  if (!value || value->type() != FeatureValue::Type::multiArray || !value->multiArrayValue() ||
      value->multiArrayValue().count() < kLatent)
    throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
  const MultiArray& v = value->multiArrayValue();
  std::vector<float> velocity(kLatent);
  for (int i = 0; i < kLatent; ++i) velocity[i] = v.floatAt(i);
  return velocity;
}

}  // namespace

std::vector<float> flowDecode(const MultiArray& transformerOut, int numSteps, float temperature, const Model& model,
                              SeededRNG& rng) {
  if (numSteps < 0) throw PocketTTSError::processingFailed("Flow decoding needs a step count of 0 or more");
  std::vector<float> x(kLatent);
  // Temperature acts as the variance of the starting noise: 0.64 gives a scale of 0.8, and 0
  // starts from all zeros.
  const float scale = std::sqrt(temperature);
  for (auto& value : x) value = scale * rng.nextGaussian();
  const MultiArray cond = reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim);
  // With no steps the noise itself is the result, and the division below is never reached with 0.
  if (numSteps == 0) return x;
  const float dt = 1.0f / static_cast<float>(numSteps);
  // With 4 steps dt is 0.25, so k = 1 covers s = 0.25 to t = 0.5 and adds a quarter of the
  // predicted velocity to the latent.
  for (int k = 0; k < numSteps; ++k) {
    const float s = dt * static_cast<float>(k);
    const float t = dt * static_cast<float>(k + 1);
    const auto v = runFlowDecoderStep(cond, x, s, t, model);
    for (int i = 0; i < kLatent; ++i) x[i] = x[i] + v[i] * dt;
  }
  return x;
}

}  // namespace vornic::PocketTtsSynthesizer
