#pragma once
// Generation of the flow-matching engine: key-value cache steps of the flow language model,
// seeded flow decoding, the streaming Mimi decoder and one-shot synthesis of a whole text.
// The model store is bound to the calling thread by withModelStore.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornic/core/async_stream.h"
#include "vornic/ml/model.h"
#include "vornic/tts/pocket/pocket_tts_constants.h"
#include "vornic/tts/pocket/pocket_tts_model_store.h"
#include "vornic/tts/pocket/pocket_tts_text_chunking.h"
#include "vornic/tts/pocket/seeded_rng.h"

namespace vornic {
class PocketTtsSession;
}

namespace vornic::PocketTtsSynthesizer {

// --- Key-value cache of the flow language model ---

// Six layers: caches [2, 1, 512, 16, 64] and positions [1]. Copying the record shares the
// arrays; cloneKVCacheState is the deep copy.
struct KVCacheState {
  std::vector<MultiArray> caches;
  std::vector<MultiArray> positions;
  // Position of layer 0: the next cache slot the models write; a non-finite or negative value
  // reads as a full cache (kvCacheMaxLen).
  int position() const;
};

KVCacheState emptyKVCacheState();
KVCacheState cloneKVCacheState(const KVCacheState& state);

void runCondStep(const MultiArray& conditioning, KVCacheState& state, const Model& model);
struct FlowLMStepResult {
  MultiArray transformerOut;
  float eosLogit = 0.0f;
};
FlowLMStepResult runFlowLMStep(const MultiArray& sequence, const MultiArray& bosEmb, KVCacheState& state,
                               const Model& model);

// Voice frames, then text embeddings (1024 values each). Input that does not fit the cache or
// the conditioning copies is refused before any prediction.
KVCacheState prefillKVCacheVoice(KVCacheState state, const PocketTtsVoiceData& voiceData, const Model& model);
KVCacheState prefillKVCacheText(KVCacheState state, const std::vector<std::vector<float>>& textEmbeddings,
                                const Model& model);
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const Model& model);

// --- Flow decoding ---

// numSteps Euler steps of the flow decoder's velocity from Gaussian noise scaled by
// sqrt(temperature); advances rng.
std::vector<float> flowDecode(const MultiArray& transformerOut, int numSteps, float temperature, const Model& model,
                              SeededRNG& rng);

// --- Mimi decoder ---

// MimiState and loadMimiInitialState: pocket_tts_mimi_states.h.
// 1920 samples for one latent frame; the state is updated in place.
std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const Model& model);

// --- One-shot synthesis ---

struct SynthesisResult {
  std::vector<uint8_t> audio;  // WAV bytes
  std::vector<float> samples;  // 24 kHz mono, before the WAV writer's normalisation
  int frameCount = 0;
  std::optional<int> eosStep;  // of the last chunk
};

struct AudioFrame {
  std::vector<float> samples;
  int frameIndex = 0;
  int chunkIndex = 0;
  int chunkCount = 0;
  std::optional<int> utteranceIndex;
};

// Runs the operation with the store bound to this thread (and to threads the synthesizer starts
// for it); the previous binding comes back afterwards, also on failure.
template <typename Operation>
auto withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation) -> decltype(operation());
// The store bound to this thread, or nothing.
std::shared_ptr<PocketTtsModelStore> boundModelStore();

SynthesisResult synthesize(const std::string& text, const std::string& voice,
                           float temperature = PocketTtsConstants::temperature,
                           std::optional<uint64_t> seed = std::nullopt, bool deEss = true);
SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                           float temperature = PocketTtsConstants::temperature,
                           std::optional<uint64_t> seed = std::nullopt, bool deEss = true);

// --- Streaming ---

// Checks and gathers everything first (errors there are thrown), then returns a stream that a
// worker fills frame by frame; a failure later ends the stream with that error. A reader that
// stops (cancel(), or dropping the stream) ends generation at the next frame step; so does exit,
// with the exiting error (pocket_tts_exit.h).
AsyncStream<AudioFrame> synthesizeStreaming(const std::string& text, const std::string& voice,
                                            float temperature = PocketTtsConstants::temperature,
                                            std::optional<uint64_t> seed = std::nullopt);
AsyncStream<AudioFrame> synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                            float temperature = PocketTtsConstants::temperature,
                                            std::optional<uint64_t> seed = std::nullopt);
// A started session with the voice prefilled once.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                              float temperature = PocketTtsConstants::temperature,
                                              std::optional<uint64_t> seed = std::nullopt);

// Rows of the text embedding table; ids outside [0, 4000] are clamped with a warning.
std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids, const PocketTtsConstantsBundle& constants);
MultiArray createNaNSequence();
MultiArray createSequenceFromLatent(const std::vector<float>& latent);
MultiArray createBosEmbedding(const std::vector<float>& bos);

// 64 bits from the system's random source.
uint64_t randomSeed();

namespace detail {

struct ChunkModels {
  const Model& condStep;
  const Model& flowlmStep;
  const Model& flowDecoder;
  const Model& mimiDecoder;
};

// The per-frame loop every generation path shares, from a prefilled cache: flow language model
// step, end-of-speech rule, flow decoding, Mimi step (on a copy of the state, kept only after
// success). Stops before a step when `stopRequested` says so or the cache is full; hands every
// frame to `onFrame(step, samples)`. `label` names the chunk in log lines ("Chunk 2").
// Returns the chunk's end-of-speech step.
std::optional<int> runChunk(KVCacheState kv, int maxFrames, int framesAfterEos, const MultiArray& bos,
                            float temperature, const ChunkModels& models, MimiState& mimiState, SeededRNG& rng,
                            const std::function<bool()>& stopRequested,
                            const std::function<void(int, std::vector<float>)>& onFrame, const std::string& label,
                            bool stepLines);

// How many of a chunk's `tokens` to prefill after `voicePositions` cache positions so that
// frames still fit: all of them when they leave room for the chunk's frame budget (or half the
// room, when the budget is larger), else the first ones that do, with a warning naming the
// chunk. Throws PocketTTSError::processingFailed when the cache has no room for any frame.
size_t tokensThatFit(int voicePositions, size_t tokens, int maxFrames, const std::string& label);

// Binds a store to the calling thread; restores the previous binding when destroyed.
class StoreBinding {
 public:
  explicit StoreBinding(std::shared_ptr<PocketTtsModelStore> store);
  ~StoreBinding();
  StoreBinding(const StoreBinding&) = delete;
  StoreBinding& operator=(const StoreBinding&) = delete;

 private:
  std::shared_ptr<PocketTtsModelStore> previous_;
};
}  // namespace detail

template <typename Operation>
auto withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation) -> decltype(operation()) {
  detail::StoreBinding binding(std::move(store));
  return operation();
}

}  // namespace vornic::PocketTtsSynthesizer
