/*
 * Runs one chunk's token ids through the model for its variant and returns the audio samples with
 * the time the prediction took. Inputs are arrays rented from a pool, filled to a fixed token
 * length, and handed back by a destructor even when an error is thrown. The audio output is cut to
 * a length based on the predicted durations, then copied into a vector of its own.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/kokoro_synthesizer.h"
#include "vornic/tts/kokoro/multi_array_pool.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/kokoro_model_inputs.h"
#include "vornic/tts/shared/tts_constants.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic::KokoroSynthesizer {
namespace {

// Rented inputs go back to the pool however the call ends, last rented first.
class RentedArrays {
 public:
  MultiArray rent(const std::vector<int64_t>& shape, MultiArrayDataType type, bool zeroFill, bool clearOnReturn) {
    MultiArray a = multiArrayPool().rent(shape, type, zeroFill);
    // The kept copy is a handle to the same storage the caller fills, so the array goes back to
    // the pool when this object ends, whatever happens to the caller's handle.
    arrays_.push_back({a, clearOnReturn});
    return a;
  }
  ~RentedArrays() {
    for (auto it = arrays_.rbegin(); it != arrays_.rend(); ++it) multiArrayPool().recycle(it->array, it->clear);
  }

 private:
  struct Item {
    MultiArray array;
    bool clear;
  };
  std::vector<Item> arrays_;
};

std::string join(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

// The shortest text that reads back as the value, always with a decimal point or exponent.
std::string shortestDecimal(float v) {
  std::string s = fmt::format("{}", v);
  // The letter n catches nan and inf, which get no suffix; 0 prints as "0" and becomes "0.0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// The prediction can shorten the audio but not lengthen it: 10000 samples with 12000 predicted
// stay 10000. A missing prediction, or one that rounds to zero or below, leaves the audio count in
// force.
int64_t chunkSampleCount(int64_t audioCount, std::optional<float> predictedFrames, Variant variant) {
  int64_t length = audioCount;
  if (predictedFrames) {
    const long long predicted = std::llround(static_cast<double>(*predictedFrames) * TtsConstants::kokoroFrameSamples);
    if (predicted > 0) length = std::min<int64_t>(length, predicted);
  }
  // The 5 s model ends short clips with a few frames of tail.
  const int64_t guard = TtsConstants::shortVariantGuardFrameCount * TtsConstants::kokoroFrameSamples;
  const auto guardLimit =
      static_cast<int64_t>(TtsConstants::shortVariantGuardThresholdSeconds * TtsConstants::audioSampleRate);
  // Tests the length already cut by the prediction. Requiring more than the guard leaves at least
  // one sample, and clips at or above the limit keep their tail.
  if (variant == Variant::fiveSecond && length > guard && length < guardLimit) length -= guard;
  return length;
}

ChunkAudio synthesizeChunk(const TextChunk& chunk, const std::vector<int32_t>& inputIds, Variant variant,
                           int targetTokens, const std::vector<float>& referenceVector) {
  const int64_t n = static_cast<int64_t>(inputIds.size());
  if (n == 0) throw TTSError::processingFailed("No input IDs generated for chunk: " + join(chunk.words, " "));
  const std::shared_ptr<Model> model = KokoroSynthesizer::model(variant);
  const int64_t t = std::max(targetTokens, 1);

  RentedArrays rented;
  const int64_t width = static_cast<int64_t>(referenceVector.size());
  MultiArray refS = rented.rent({1, width}, MultiArrayDataType::Float32, false, false);
  std::copy(referenceVector.begin(), referenceVector.end(), refS.data<float>());

  if (n > t) {
    logger().warning(fmt::format("input_ids length ({}) exceeds targetTokens={} for chunk '{}' \u2014 truncating", n, t,
                                 chunk.text));
  } else if (n < t) {
    logger().debug(fmt::format("input_ids length ({}) below targetTokens={} for chunk '{}' \u2014 padding with zeros", n,
                               t, chunk.text));
  }

  MultiArray ids = rented.rent({1, t}, MultiArrayDataType::Int32, false, false);
  MultiArray mask = rented.rent({1, t}, MultiArrayDataType::Int32, false, false);
  // Nothing here writes to this input, so it depends on the zero fill asked of the pool.
  MultiArray phases = rented.rent({1, 9}, MultiArrayDataType::Float32, true, true);
  const int64_t used = std::min(n, t);
  // These arrays are rented without zero filling, so every element must be written. Three ids with
  // a target of 5 give ids a, b, c, 0, 0 and mask 1, 1, 1, 0, 0; ids past the target are dropped.
  std::fill_n(ids.data<int32_t>(), t, 0);
  std::copy_n(inputIds.begin(), used, ids.data<int32_t>());
  std::fill_n(mask.data<int32_t>(), t, 0);
  std::fill_n(mask.data<int32_t>(), used, 1);

  DictionaryFeatureProvider inputs;
  inputs.set("input_ids", ids);
  inputs.set("attention_mask", mask);
  inputs.set("ref_s", refS);
  inputs.set("random_phases", phases);
  // Supplied just to models that declare it; its storage is not rented zeroed, so it is filled
  // before use.
  if (model->modelDescription().input("source_noise")) {
    MultiArray noise = rented.rent({1, sourceNoiseLength(variant), 9}, MultiArrayDataType::Float16, false, false);
    fillSourceNoise(noise);
    inputs.set("source_noise", noise);
  }

  const auto started = std::chrono::steady_clock::now();
  const auto outputs = model->prediction(inputs);
  const double predictionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const MultiArray audio = outputs->multiArray("audio");
  if (!audio || audio.count() == 0) {
    std::string names;
    for (const auto& name : outputs->featureNames()) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    throw TTSError::processingFailed("Failed to extract 'audio' output. Features: [" + names + "]");
  }

  std::optional<float> frames;
  // This output is optional; its sum is the clip length in frames, which chunkSampleCount turns
  // into samples.
  if (const MultiArray durations = outputs->multiArray("pred_dur")) {
    float sum = 0;
    for (int64_t i = 0; i < durations.count(); ++i) sum += durations.floatAt(i);
    frames = sum;
  }
  const int64_t length = chunkSampleCount(audio.count(), frames, variant);

  std::vector<float> samples(static_cast<size_t>(length));
  // The length is at most the audio count, so both copies stay in bounds. The byte copy needs
  // floats without gaps; floatAt handles other data types and strides.
  if (audio.dataType() == MultiArrayDataType::Float32 && audio.isContiguous()) {
    std::memcpy(samples.data(), audio.dataPointer(), static_cast<size_t>(length) * sizeof(float));
  } else {
    for (int64_t i = 0; i < length; ++i) samples[i] = audio.floatAt(i);
  }

  float lo = 0, hi = 0;
  if (!samples.empty()) {
    const auto [a, b] = std::minmax_element(samples.begin(), samples.end());
    lo = *a;
    hi = *b;
  }
  if (hi - lo != 0) {
    logger().info(fmt::format("Audio range: [{:.4f}, {:.4f}]", lo, hi));
  } else {
    // A constant signal, such as silence, is logged but still returned to the caller.
    logger().warning("Prediction produced constant signal (min=max=" + shortestDecimal(lo) + ").");
  }
  return {std::move(samples), predictionTime};
}

}  // namespace vornic::KokoroSynthesizer
