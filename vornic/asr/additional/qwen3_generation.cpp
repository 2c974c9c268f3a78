/*
 * Turns prompt embeddings into token ids by running the decoder and taking the highest score each
 * time. The prefill gets the prompt rows, their rotary rows and a causal mask; the id chosen from
 * its logits is embedded again as the input of the next step. An end token or the budget stops the
 * loop, and a begun exit throws out of it. All calls share one decoder state, so they must run in
 * order, with position and mask width advancing together.
 */
#include "vornic/asr/additional/qwen3_generation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <string>

#include "vornic/asr/additional/qwen3_asr_config.h"
#include "vornic/core/exit_rule.h"
#include "vornic/ml/feature_value.h"

namespace vornic::Qwen3Generation {

namespace {

constexpr int64_t kHidden = Qwen3AsrConfig::hiddenSize;
constexpr int64_t kHeadDim = Qwen3RoPE::headDim;
constexpr int64_t kScores = Qwen3AsrConfig::vocabSize;

std::string formatted(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

double secondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int32_t nextToken(const DictionaryFeatureProvider& output) {
  const MultiArray logits = output.multiArray("logits");
  if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
  return argmaxOfScores(logits);
}

}  // namespace

MultiArray createBatchedHiddenArray(std::span<const std::vector<float>> embeddings) {
  const int64_t rows = static_cast<int64_t>(embeddings.size());
  MultiArray array({1, rows, kHidden}, MultiArrayDataType::Float32);
  float* out = array.data<float>();
  for (int64_t r = 0; r < rows; ++r) {
    const auto& row = embeddings[r];
    // A shorter row would make copy_n read past its end; values beyond kHidden in a longer row are
    // ignored.
    if (static_cast<int64_t>(row.size()) < kHidden)
      throw Qwen3AsrError::generationFailed("Embedding row " + std::to_string(r) + " has " + std::to_string(row.size()) +
                                            " values, expected " + std::to_string(kHidden));
    std::copy_n(row.begin(), kHidden, out + r * kHidden);
  }
  return array;
}

MultiArray createBatchedPositionArray(std::span<const float> values, int64_t seqLen) {
  MultiArray array({1, seqLen, kHeadDim}, MultiArrayDataType::Float32);
  // Copies no more than the array holds, 384 values for seqLen 3; with fewer given, the tail is
  // left as created.
  std::copy_n(values.begin(), std::min<int64_t>(static_cast<int64_t>(values.size()), seqLen * kHeadDim),
              array.data<float>());
  return array;
}

// Keeps a prompt position from attending to later ones. Only the blocked cells are written, so the
// rest rely on a new array being zero. With seqLen 3, row 0 blocks columns 1 and 2, row 1 blocks
// column 2, and the last row's range is empty.
MultiArray createPrefillMask(int64_t seqLen) {
  MultiArray array({1, 1, seqLen, seqLen}, MultiArrayDataType::Float32);
  float* out = array.data<float>();
  for (int64_t i = 0; i < seqLen; ++i)
    std::fill(out + i * seqLen + i + 1, out + (i + 1) * seqLen, kMaskedOut);
  return array;
}

// The one new position may attend to everything cached and to itself, so the zeros of a new array
// serve as they are.
MultiArray createDecodeMask(int64_t endStep) { return MultiArray({1, 1, 1, endStep}, MultiArrayDataType::Float32); }

int32_t argmaxOfScores(const MultiArray& logits) {
  const int64_t count = logits.count();
  if (count < kScores)
    throw Qwen3AsrError::decoderFailed("logits holds " + std::to_string(count) + " scores, expected at least " +
                                       std::to_string(kScores) + " (those of the last position first)");
  int64_t best = 0;
  if (logits.dataType() == MultiArrayDataType::Float32 && logits.isContiguous()) {
    const float* scores = logits.data<float>();
    float top = scores[0];
    bool nan = std::isnan(top);
    for (int64_t i = 1; i < kScores; ++i) {
      nan = nan || std::isnan(scores[i]);
      // Strictly greater keeps the lowest index on a tie: scores 2, 5, 5 give index 1.
      if (scores[i] > top) top = scores[i], best = i;
    }
    if (nan) throw Qwen3AsrError::decoderFailed("logits hold NaN");
  } else {
    float top = logits.floatAt(int64_t{0});
    bool nan = std::isnan(top);
    for (int64_t i = 1; i < kScores; ++i) {
      const float v = logits.floatAt(i);
      nan = nan || std::isnan(v);
      if (v > top) top = v, best = i;
    }
    // A NaN never wins a comparison, so a broken step would read as some token.
    if (nan) throw Qwen3AsrError::decoderFailed("logits hold NaN");
  }
  return static_cast<int32_t>(best);
}

std::vector<int32_t> generate(const std::vector<std::vector<float>>& initialEmbeddings, int64_t promptLength,
                              int64_t maxNewTokens, const Qwen3AsrModels& models, const Qwen3RoPE& rope,
                              const AppLogger& logger) {
  const Model& decoder = *models.decoderStateful;
  // Carries the cached positions from the prefill into the steps; a new state per call keeps
  // generations apart.
  auto state = decoder.makeState();
  const int64_t length = promptLength;
  if (length < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
  const int64_t capacity = Qwen3AsrConfig::maxCacheSeqLen;
  // At least one position must stay free: a prompt of 511 is accepted, one of 512 refused.
  if (capacity - length < 1)
    throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(length) + " exceeds cache capacity " +
                                          std::to_string(capacity));
  if (maxNewTokens < 1)
    throw Qwen3AsrError::generationFailed("maxNewTokens must be at least 1, got " + std::to_string(maxNewTokens));
  // The prefill's span takes length rows from this vector unchecked, so a shortage has to be
  // caught here; extra rows are ignored.
  if (static_cast<int64_t>(initialEmbeddings.size()) < length)
    throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(length) + " but only " +
                                          std::to_string(initialEmbeddings.size()) + " embedding rows");
  // Counts the prefill's id too. With a prompt of 500 and maxNewTokens 100 it is 12: one id from
  // the prefill and up to 11 from the loop, whose last position is then 510.
  const int64_t budget = std::min(capacity - length, maxNewTokens);

  // Prefill: the whole prompt in one call.
  auto started = std::chrono::steady_clock::now();
  const auto rows = rope.computeRange(0, length);
  DictionaryFeatureProvider prefill;
  prefill.set("hidden_states", FeatureValue::fromMultiArray(createBatchedHiddenArray(
                                   std::span<const std::vector<float>>(initialEmbeddings.data(), length))));
  prefill.set("position_cos", FeatureValue::fromMultiArray(createBatchedPositionArray(rows.cos, length)));
  prefill.set("position_sin", FeatureValue::fromMultiArray(createBatchedPositionArray(rows.sin, length)));
  prefill.set("attention_mask", FeatureValue::fromMultiArray(createPrefillMask(length)));
  const int32_t first = nextToken(*decoder.prediction(prefill, *state));
  std::vector<int32_t> ids;
  if (!Qwen3AsrConfig::isEosToken(first)) ids.push_back(first);
  logger.debug("Prefill: " + formatted("%.3f", secondsSince(started)) + "s for " + std::to_string(length) + " tokens");
  // An end token straight from the prefill gives an empty result. Past this point ids holds at
  // least one id, which ids.back() and the division by ids.size() need.
  if (ids.empty()) return ids;

  // Decode: one new position per call; the three inputs are overwritten in place.
  started = std::chrono::steady_clock::now();
  MultiArray hidden({1, 1, kHidden}, MultiArrayDataType::Float32);
  MultiArray cos({1, 1, kHeadDim}, MultiArrayDataType::Float32);
  MultiArray sin({1, 1, kHeadDim}, MultiArrayDataType::Float32);
  DictionaryFeatureProvider step;
  // Set once, while the loop writes through hidden, cos and sin, so these feature values have to
  // share their storage.
  step.set("hidden_states", FeatureValue::fromMultiArray(hidden));
  step.set("position_cos", FeatureValue::fromMultiArray(cos));
  step.set("position_sin", FeatureValue::fromMultiArray(sin));
  int64_t position = length;
  for (int64_t remaining = budget - 1; remaining > 0; --remaining) {
    // Exit ends the generation at its next step.
    if (ExitRule::hasBegun()) throwQwen3TranscriptionExiting();
    models.embeddingWeights->copyEmbedding(ids.back(), hidden.data<float>());
    rope.fill(position, cos.data<float>(), sin.data<float>());
    // The mask widens by one each step, so it is built anew: after a prompt of 10, the first step
    // has position 10 and a mask 11 wide.
    step.set("attention_mask", FeatureValue::fromMultiArray(createDecodeMask(position + 1)));
    ++position;
    const int32_t next = nextToken(*decoder.prediction(step, *state));
    if (Qwen3AsrConfig::isEosToken(next)) break;
    ids.push_back(next);
  }
  const double elapsed = secondsSince(started);
  logger.debug("Decode: " + formatted("%.3f", elapsed) + "s for " + std::to_string(ids.size()) + " tokens (" +
               formatted("%.1f", elapsed / static_cast<double>(ids.size()) * 1000.0) + "ms/tok)");
  return ids;
}

}  // namespace vornic::Qwen3Generation
