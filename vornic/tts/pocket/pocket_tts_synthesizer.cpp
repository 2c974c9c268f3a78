/*
 * Speaks a whole text in one blocking call and holds the per-frame loop that streaming shares with
 * it. The text is split into chunks; each gets its own key-value cache prefilled with voice and
 * tokens, then runChunk alternates language model, flow decoder and Mimi decoder, feeding each
 * latent back as the next input. The noise generator and the Mimi state run on across chunks, so
 * chunks must be generated in order. The store is found through a thread-local binding, which must
 * be in place on the calling thread before synthesis begins.
 */
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "vornic/audio/audio_wav.h"
#include "vornic/core/app_logger.h"
#include "vornic/tts/pocket/pocket_tts_exit.h"
#include "vornic/tts/shared/audio_post_processor.h"

namespace vornic::PocketTtsSynthesizer {

namespace {

const AppLogger& logger() {
  static const auto* log = new AppLogger("PocketTtsSynthesizer");  // never destroyed: see AppLogger
  return *log;
}

thread_local std::shared_ptr<PocketTtsModelStore> tBoundStore;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<PocketTtsModelStore> requireStore() {
  auto store = tBoundStore;
  if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  return store;
}

// The shape has to hold at least count values, since the copy checks nothing. The array has its
// own storage, so values may be freed afterwards.
MultiArray floatArray(std::vector<int64_t> shape, const float* values, size_t count) {
  MultiArray array(std::move(shape), MultiArrayDataType::Float32);
  std::copy(values, values + count, array.data<float>());
  return array;
}

// Needs a voice name or a non-null givenVoice. Works through the chunks one by one and joins their
// frames only after the last chunk is done.
SynthesisResult run(PocketTtsModelStore& store, const std::string& text, const std::optional<std::string>& voice,
                    const PocketTtsVoiceData* givenVoice, float temperature, std::optional<uint64_t> seed, bool deEss) {
  const auto constants = store.constants();
  PocketTtsVoiceData voiceData = voice ? store.voiceData(*voice) : *givenVoice;

  const auto chunks = chunkText(text, constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
  logger().info("Split into " + std::to_string(chunks.size()) + " chunk(s)");
  SeededRNG rng(seed ? *seed : randomSeed());

  const auto condStep = store.condStep();
  const auto flowlmStep = store.flowlmStep();
  const auto flowDecoder = store.flowDecoder();
  const auto mimiDecoder = store.mimiDecoder();
  store.repoDir();
  MimiState mimiState = store.mimiInitialState();
  const MultiArray bos = createBosEmbedding(constants->bosEmbedding);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<float>> frames;
  std::optional<int> eosStep;
  const int chunkCount = static_cast<int>(chunks.size());
  for (int c = 0; c < chunkCount; ++c) {
    const auto normalized = normalizeText(chunks[c]);
    logger().debug(fmt::format("Chunk {}/{}: '{}'", c + 1, chunkCount, normalized.text));
    const std::string label = "Chunk " + std::to_string(c + 1);
    auto ids = constants->tokenizer.encode(normalized.text);
    const int maxFrames = estimateMaxFrames(chunks[c]);
    ids.resize(detail::tokensThatFit(voiceData.promptLength, ids.size(), maxFrames, label));
    const auto embeddings = embedTokens(ids, *constants);
    const auto prefillStart = std::chrono::steady_clock::now();
    KVCacheState kv = prefillKVCache(voiceData, embeddings, *condStep);
    logger().info(fmt::format("Chunk {} prefill: {:.2f}s ({} tokens)", c + 1, secondsSince(prefillStart), ids.size()));

    const detail::ChunkModels models{*condStep, *flowlmStep, *flowDecoder, *mimiDecoder};
    // Overwritten by each chunk, so the result reports the last one's value; with no chunks it
    // stays empty.
    eosStep = detail::runChunk(
        std::move(kv), maxFrames, normalized.framesAfterEos, bos, temperature, models, mimiState,
        rng, [] { return false; }, [&](int, std::vector<float> samples) { frames.push_back(std::move(samples)); },
        label, true);
  }
  logger().info(fmt::format("Generated {} frames in {:.2f}s", frames.size(), secondsSince(start)));

  SynthesisResult result;
  // One allocation for the joined audio: at 1920 samples a frame, 10 frames reserve 19,200
  // samples, or 0.8 s at 24 kHz.
  result.samples.reserve(frames.size() * PocketTtsConstants::samplesPerFrame);
  for (const auto& frame : frames) result.samples.insert(result.samples.end(), frame.begin(), frame.end());
  if (deEss)
    AudioPostProcessor::applyTtsPostProcessing(result.samples, static_cast<float>(PocketTtsConstants::audioSampleRate),
                                               -3.0f, false);
  result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate);
  logger().info(fmt::format("Audio duration: {:.2f}s",
                            static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate));
  result.frameCount = static_cast<int>(frames.size());
  result.eosStep = eosStep;
  return result;
}

}  // namespace

namespace detail {

// The cache is taken by value and ends with the chunk, while mimiState and rng belong to the
// caller and stay advanced for the next chunk. The result is empty if the logit never passed the
// threshold before the loop ended.
std::optional<int> runChunk(KVCacheState kv, int maxFrames, int framesAfterEos, const MultiArray& bos,
                            float temperature, const ChunkModels& models, MimiState& mimiState, SeededRNG& rng,
                            const std::function<bool()>& stopRequested,
                            const std::function<void(int, std::vector<float>)>& onFrame, const std::string& label,
                            bool stepLines) {
  const int stopAfter = framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
  // No earlier latent exists at step 0, so NaNs fill its place; from step 1 on the input is the
  // latent just decoded.
  MultiArray sequence = createNaNSequence();
  std::optional<int> eosStep;
  for (int step = 0; step < maxFrames; ++step) {
    PocketTtsExit::step();
    if (stopRequested()) break;
    // Never ask the models to write past the cache: the chunk ends with what it has.
    if (kv.position() >= PocketTtsConstants::kvCacheMaxLen) {
      logger().warning(fmt::format("{} reached the key-value cache limit of {} positions at step {}; ending it", label,
                                   PocketTtsConstants::kvCacheMaxLen, step));
      break;
    }
    const auto lm = runFlowLMStep(sequence, bos, kv, models.flowlmStep);
    // Only the first crossing counts; otherwise each later high logit would push the end further
    // away.
    if (lm.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
      eosStep = step;
      logger().info(fmt::format("{} EOS at step {}", label, step));
    }
    // With end of speech at step 40 and stopAfter 5, steps 40 to 44 still make frames and step 45
    // breaks here. The break comes before flow decoding, so that step draws no noise and leaves
    // the Mimi state alone.
    if (eosStep && step >= *eosStep + stopAfter) break;
    const auto latent = flowDecode(lm.transformerOut, PocketTtsConstants::numLsdSteps, temperature, models.flowDecoder, rng);
    MimiState next = mimiState;
    auto samples = runMimiDecoder(latent, next, models.mimiDecoder);
    mimiState = std::move(next);
    onFrame(step, std::move(samples));
    sequence = createSequenceFromLatent(latent);
    if (stepLines && step % 20 == 0) logger().info(fmt::format("{} step {}...", label, step));
  }
  return eosStep;
}

size_t tokensThatFit(int voicePositions, size_t tokens, int maxFrames, const std::string& label) {
  constexpr long long limit = PocketTtsConstants::kvCacheMaxLen;
  // Signed arithmetic lets a prompt longer than the cache give a negative room, which the next
  // check catches; an unsigned type would wrap to a huge one. A negative prompt length counts as
  // none.
  const long long room = limit - std::max(voicePositions, 0);
  if (room < 1)
    throw PocketTTSError::processingFailed(fmt::format(
        "{} cannot make a frame: the voice prompt fills {} of the {} key-value cache positions", label,
        voicePositions, limit));
  // Frames get their budget but at most half the room, and at least one position. With 300 free
  // positions, a budget of 100 leaves 200 for tokens; a budget of 200 is cut to 150 and leaves
  // 150. With 1 free, no token fits but a frame does.
  const long long reserve = std::max(1LL, std::min<long long>(maxFrames, room / 2));
  const size_t fit = static_cast<size_t>(room - reserve);
  if (tokens <= fit) return tokens;
  logger().warning(fmt::format(
      "{} has {} tokens, more than the key-value cache holds after the voice prompt ({} of {} positions); "
      "keeping the first {} to leave room for {} frames",
      label, tokens, voicePositions, limit, fit, reserve));
  return fit;
}

// Bindings can nest, provided each is destroyed on the thread that made it and in reverse order;
// otherwise the wrong store comes back.
StoreBinding::StoreBinding(std::shared_ptr<PocketTtsModelStore> store) : previous_(std::move(tBoundStore)) {
  tBoundStore = std::move(store);
}
StoreBinding::~StoreBinding() { tBoundStore = std::move(previous_); }
}  // namespace detail

std::shared_ptr<PocketTtsModelStore> boundModelStore() { return tBoundStore; }

uint64_t randomSeed() {
  uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted: after 5 of 8 bytes the next
  // call asks for 3 more at offset 5, and EINTR retries without losing those.
  while (filled < sizeof seed) {
    const ssize_t n = getrandom(bytes + filled, sizeof seed - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PocketTTSError::processingFailed(std::string("No random seed: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return seed;
}

std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids, const PocketTtsConstantsBundle& constants) {
  constexpr int dim = PocketTtsConstants::embeddingDim;
  constexpr int vocab = PocketTtsConstants::vocabSize;
  // Checked once up front, so the clamped row below can index the table without a bounds check of
  // its own.
  if (constants.textEmbedTable.size() < static_cast<size_t>(vocab) * dim)
    throw PocketTTSError::processingFailed("Text embedding table holds fewer than 4001 rows");
  std::vector<std::vector<float>> rows;
  rows.reserve(ids.size());
  for (int id : ids) {
    int row = id;
    if (id < 0 || id >= vocab) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(vocab) + "), clamping");
      // With 4001 rows, -5 becomes 0 and 4001 becomes 4000, so the output keeps one row per token.
      row = std::min(std::max(id, 0), vocab - 1);
    }
    const float* begin = constants.textEmbedTable.data() + static_cast<size_t>(row) * dim;
    rows.emplace_back(begin, begin + dim);
  }
  return rows;
}

MultiArray createNaNSequence() {
  std::vector<float> nans(PocketTtsConstants::latentDim, std::bit_cast<float>(0x7FC00000u));
  return floatArray({1, 1, PocketTtsConstants::latentDim}, nans.data(), nans.size());
}

MultiArray createSequenceFromLatent(const std::vector<float>& latent) {
  if (latent.size() < static_cast<size_t>(PocketTtsConstants::latentDim))
    throw PocketTTSError::processingFailed("Latent of fewer than 32 values");
  return floatArray({1, 1, PocketTtsConstants::latentDim}, latent.data(), PocketTtsConstants::latentDim);
}

MultiArray createBosEmbedding(const std::vector<float>& bos) {
  if (bos.size() < static_cast<size_t>(PocketTtsConstants::latentDim))
    throw PocketTTSError::processingFailed("Beginning-of-sequence embedding of fewer than 32 values");
  // One dimension here, unlike the [1, 1, latentDim] sequence it accompanies into the model step.
  return floatArray({PocketTtsConstants::latentDim}, bos.data(), PocketTtsConstants::latentDim);
}

SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                           std::optional<uint64_t> seed, bool deEss) {
  return PocketTtsExit::run(PocketTtsExit::Work::synthesis, [&] {
    // Looked up before the log lines, so a missing binding fails first; the shared pointer keeps
    // the store alive until synthesis returns.
    auto store = requireStore();
    // The text itself stays out of the system log unless debug logging is on.
    logger().debug("PocketTTS synthesizing: '" + text + "'");
    logger().info("PocketTTS synthesizing " + std::to_string(text.size()) + " bytes of text with voice '" + voice +
                  "'");
    return run(*store, text, voice, nullptr, temperature, seed, deEss);
  });
}

SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<uint64_t> seed, bool deEss) {
  return PocketTtsExit::run(PocketTtsExit::Work::synthesis, [&] {
    auto store = requireStore();
    logger().debug("PocketTTS synthesizing with custom voice: '" + text + "'");
    logger().info("PocketTTS synthesizing " + std::to_string(text.size()) + " bytes of text with a custom voice of " +
                  std::to_string(voiceData.promptLength) + " frames");
    // The address stays valid because this call does not return before synthesis is done.
    return run(*store, text, std::nullopt, &voiceData, temperature, seed, deEss);
  });
}

}  // namespace vornic::PocketTtsSynthesizer
