/*
 * Carries the attention caches of the transformer layers from one model prediction to the next. A
 * state starts empty, is filled with the voice prompt and then the text, one token per prediction,
 * and is then advanced by runFlowLMStep. Each prediction takes all caches and positions as inputs,
 * and its outputs replace them in the same state, so the steps on one state must run in order, one
 * at a time. Prefills refuse input that would not fit before they run the model.
 */
#include <cmath>
#include <limits>

#include "vornic/core/app_logger.h"
#include "vornic/ml/feature_value.h"
#include "vornic/tts/pocket/pocket_tts_exit.h"
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

namespace vornic::PocketTtsSynthesizer {

namespace {

constexpr int kLayers = PocketTtsConstants::kvCacheLayers;
// Listed in layer order: the name at index i is the output that feeds input "cache" + i of the
// next prediction. The last name has no number, so the names can't be built from the index.
const char* const kCacheOutputs[kLayers] = {
    "new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
    "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
    "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
// The two models share the cache output names but not the position names, so each has its own
// table in the same layer order.
const char* const kCondPositions[kLayers] = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
const char* const kFlowPositions[kLayers] = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};

const AppLogger& logger() {
  static const auto* log = new AppLogger("PocketTtsSynthesizer");  // never destroyed: see AppLogger
  return *log;
}

MultiArray outputArray(const DictionaryFeatureProvider& out, const std::string& name) {
  auto value = out.featureValue(name);
  if (!value || value->type() != FeatureValue::Type::multiArray || !value->multiArrayValue()) return MultiArray();
  return value->multiArrayValue();
}

// The size check comes first because the loop indexes both vectors up to kLayers.
void addCacheInputs(DictionaryFeatureProvider& input, const KVCacheState& state) {
  if (state.caches.size() != kLayers || state.positions.size() != kLayers)
    throw PocketTTSError::processingFailed("Key-value cache state must have 6 layers");
  for (int i = 0; i < kLayers; ++i) {
    input.set("cache" + std::to_string(i), state.caches[i]);
    input.set("position" + std::to_string(i), state.positions[i]);
  }
}

// The positions table must belong to the model that produced the outputs. Layers are replaced one
// by one, so when an output of layer 3 is missing, layers 0 to 2 are already new at the throw; a
// state that went through such a failure mixes two steps and can't be continued.
void takeCacheOutputs(const DictionaryFeatureProvider& out, KVCacheState& state, const char* const positions[],
                      const std::string& model) {
  for (int i = 0; i < kLayers; ++i) {
    MultiArray cache = outputArray(out, kCacheOutputs[i]);
    if (!cache) throw PocketTTSError::processingFailed("Missing " + model + " cache output: " + kCacheOutputs[i]);
    MultiArray position = outputArray(out, positions[i]);
    if (!position) throw PocketTTSError::processingFailed("Missing " + model + " position output: " + positions[i]);
    state.caches[i] = cache;
    state.positions[i] = position;
  }
}

// Reads embeddingDim floats from a bare pointer, so the caller must have checked the length.
MultiArray conditioningToken(const float* values) {
  MultiArray token({1, 1, PocketTtsConstants::embeddingDim}, MultiArrayDataType::Float32);
  std::copy(values, values + PocketTtsConstants::embeddingDim, token.data<float>());
  return token;
}

// Refuses, before any prediction, a prefill that would write past the cache.
void requireRoom(const KVCacheState& state, size_t entries, const std::string& what) {
  // Added as long long, because position() may return the largest int, which would overflow with
  // any entry added. Filling the cache to exactly its last slot is allowed.
  const long long needed = static_cast<long long>(state.position()) + static_cast<long long>(entries);
  if (needed > PocketTtsConstants::kvCacheMaxLen)
    throw PocketTTSError::processingFailed(what + " needs " + std::to_string(needed) +
                                           " key-value cache positions, more than the " +
                                           std::to_string(PocketTtsConstants::kvCacheMaxLen) + " there are");
}

}  // namespace

// Layer 0 speaks for all layers. A state without positions counts as empty and gives 0.
int KVCacheState::position() const {
  if (positions.empty() || !positions[0]) return 0;
  const float p = positions[0].floatAt(0);
  // The value comes from a model: one that names no slot reads as a full cache, so the limit
  // check ends the chunk; a float beyond int's range has no defined conversion.
  if (!std::isfinite(p) || p < 0.0f) return PocketTtsConstants::kvCacheMaxLen;
  // The float 2147483648 is one more than the largest int, and the next smaller float, 2147483520,
  // still fits, so this comparison separates the two cases exactly.
  if (p >= 2147483648.0f) return std::numeric_limits<int>::max();
  return static_cast<int>(p);
}

// Makes separate arrays for each layer, in the shape the models take: the third dimension is the
// number of slots, and the position is a single float.
KVCacheState emptyKVCacheState() {
  KVCacheState state;
  for (int i = 0; i < kLayers; ++i) {
    state.caches.emplace_back(std::vector<int64_t>{2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64},
                              MultiArrayDataType::Float32);
    state.positions.emplace_back(std::vector<int64_t>{1}, MultiArrayDataType::Float32);
  }
  return state;
}

// Copies the values into newly made arrays instead of copying the struct, so the clone has its own
// storage whatever copying a MultiArray shares. One prefilled state can thus be the start of
// several runs.
KVCacheState cloneKVCacheState(const KVCacheState& state) {
  auto copy = [](const MultiArray& source) {
    MultiArray target(source.shape(), source.dataType());
    source.copyInto(target);
    return target;
  };
  KVCacheState clone;
  for (const auto& c : state.caches) clone.caches.push_back(copy(c));
  for (const auto& p : state.positions) clone.positions.push_back(copy(p));
  return clone;
}

// Feeds one conditioning token and moves the state on; the only results are the new caches and
// positions.
void runCondStep(const MultiArray& conditioning, KVCacheState& state, const Model& model) {
  DictionaryFeatureProvider input;
  input.set("conditioning", conditioning);
  addCacheInputs(input, state);
  auto out = model.prediction(input);
  takeCacheOutputs(*out, state, kCondPositions, "cond_step");
}

FlowLMStepResult runFlowLMStep(const MultiArray& sequence, const MultiArray& bosEmb, KVCacheState& state,
                               const Model& model) {
  DictionaryFeatureProvider input;
  input.set("sequence", sequence);
  input.set("bos_emb", bosEmb);
  addCacheInputs(input, state);
  auto out = model.prediction(input);
  // The transformer output and the EOS logit are checked before the caches are taken, so a failure
  // of either leaves the state as it was before the step.
  FlowLMStepResult result;
  result.transformerOut = outputArray(*out, "input");
  if (!result.transformerOut) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  MultiArray eos = outputArray(*out, "var_2582");
  if (!eos || eos.count() < 1) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  // Passed on as the raw logit; the decision to stop is left to the caller.
  result.eosLogit = eos.floatAt(0);
  takeCacheOutputs(*out, state, kFlowPositions, "flowlm_step");
  return result;
}

// The state is taken by value and returned, so callers must go on with the result. A prompt of 0
// frames runs no prediction. For 2 frames of 1024 the data must hold 2048 values, and the second
// token starts at value 1024.
KVCacheState prefillKVCacheVoice(KVCacheState state, const PocketTtsVoiceData& voiceData, const Model& model) {
  if (voiceData.promptLength < 0 ||
      voiceData.audioPrompt.size() < static_cast<size_t>(voiceData.promptLength) * PocketTtsConstants::embeddingDim)
    throw PocketTTSError::processingFailed("Voice data holds " + std::to_string(voiceData.audioPrompt.size()) +
                                           " values, fewer than its " + std::to_string(voiceData.promptLength) +
                                           " frames of 1024");
  requireRoom(state, static_cast<size_t>(voiceData.promptLength), "The voice prompt");
  for (int i = 0; i < voiceData.promptLength; ++i) {
    // Checked before each token, so a long prompt can end partway through once exit has begun.
    PocketTtsExit::step();
    runCondStep(
        conditioningToken(voiceData.audioPrompt.data() + static_cast<size_t>(i) * PocketTtsConstants::embeddingDim),
        state, model);
  }
  return state;
}

KVCacheState prefillKVCacheText(KVCacheState state, const std::vector<std::vector<float>>& textEmbeddings,
                                const Model& model) {
  // All embeddings are checked before the first prediction, so a short one late in the text is
  // refused without any model work.
  for (const auto& embedding : textEmbeddings)
    if (embedding.size() < static_cast<size_t>(PocketTtsConstants::embeddingDim))
      throw PocketTTSError::processingFailed("Text embedding of " + std::to_string(embedding.size()) +
                                             " values, fewer than 1024");
  requireRoom(state, textEmbeddings.size(), "The text");
  for (const auto& embedding : textEmbeddings) {
    PocketTtsExit::step();
    runCondStep(conditioningToken(embedding.data()), state, model);
  }
  return state;
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const Model& model) {
  // The room is counted for both parts together: 125 voice frames and 40 text tokens need 165
  // positions. A negative prompt length counts as 0 here, as its conversion to size_t would give a
  // huge number; prefillKVCacheVoice then refuses it with its own message.
  KVCacheState state = emptyKVCacheState();
  // Both parts are checked before the first prediction.
  requireRoom(state, static_cast<size_t>(std::max(voiceData.promptLength, 0)) + textEmbeddings.size(),
              "The voice prompt and text");
  // The voice goes in before the text, so the text tokens take the slots after it.
  state = prefillKVCacheVoice(std::move(state), voiceData, model);
  state = prefillKVCacheText(std::move(state), textEmbeddings, model);
  logger().info("KV cache prefilled to position " + std::to_string(state.position()));
  return state;
}

}  // namespace vornic::PocketTtsSynthesizer
