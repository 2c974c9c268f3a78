/*
 * Turns text into audio frames that reach the reader while later ones are still being made, as a
 * one-off stream or through a long-lived session. Setup happens on the calling thread, where the
 * model store is bound: constants, models, decoder state and seed are gathered into one object, so
 * errors there are thrown to the caller. For a stream, a worker then owns that object and
 * generates chunk after chunk, ending with nothing or an error. The session path gathers much the
 * same parts, prefills the voice once and starts the session's own thread.
 */
#include <fmt/format.h>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/tts/pocket/pocket_tts_exit.h"
#include "vornic/tts/pocket/pocket_tts_session.h"
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

namespace vornic::PocketTtsSynthesizer {

namespace {

const AppLogger& logger() {
  static const auto* log = new AppLogger("PocketTtsSynthesizer");  // never destroyed: see AppLogger
  return *log;
}

// Reads the binding of the current thread, so it has to run on the caller's thread before the
// worker exists; the worker needs no binding because it holds shared pointers to what it uses.
std::shared_ptr<PocketTtsModelStore> requireStore() {
  auto store = boundModelStore();
  if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  return store;
}

// Everything one stream needs, gathered before the stream exists; the worker owns it.
struct StreamingGenerator {
  std::shared_ptr<const PocketTtsConstantsBundle> constants;
  PocketTtsVoiceData voiceData;
  std::vector<std::string> chunks;
  std::shared_ptr<Model> condModel, stepModel, flowModel, mimiModel;
  // Lives as long as the generator, not a chunk: the decoder carries on from one chunk into the
  // next, whereas each chunk gets a new key-value cache.
  MimiState mimiState;
  MultiArray bosEmb;
  SeededRNG rng{0};
  float temperature = PocketTtsConstants::temperature;

  // How the stream ends: nothing, or its error.
  std::exception_ptr generate(const AsyncStream<AudioFrame>::Continuation& continuation, const std::stop_token& stop) {
    const int chunkCount = static_cast<int>(chunks.size());
    try {
      for (int c = 0; c < chunkCount && !stop.stop_requested(); ++c) {
        // The worker's Serving scope may come after exit has stopped waiting: no work then.
        PocketTtsExit::step();
        const auto normalized = normalizeText(chunks[c]);
        logger().debug(fmt::format("Stream chunk {}/{}: '{}'", c + 1, chunkCount, normalized.text));
        const std::string label = "Stream chunk " + std::to_string(c + 1);
        auto ids = constants->tokenizer.encode(normalized.text);
        // The budget is settled before the ids are cut because tokensThatFit weighs the two
        // against each other. It is estimated from the raw chunk, while the ids come from the
        // normalized text.
        const int maxFrames = estimateMaxFrames(chunks[c]);
        ids.resize(detail::tokensThatFit(voiceData.promptLength, ids.size(), maxFrames, label));
        auto kv = prefillKVCache(voiceData, embedTokens(ids, *constants), *condModel);
        const detail::ChunkModels models{*condModel, *stepModel, *flowModel, *mimiModel};
        detail::runChunk(
            std::move(kv), maxFrames, normalized.framesAfterEos, bosEmb, temperature, models, mimiState, rng,
            [&] { return stop.stop_requested(); },
            [&](int step, std::vector<float> samples) {
              // The step restarts at 0 in each chunk, so a frame is placed by chunk index first
              // and frame index second: frame 0 of chunk 1 follows the last frame of chunk 0.
              continuation.yield(AudioFrame{std::move(samples), step, c, chunkCount, std::nullopt});
            },
            label, false);
      }
    } catch (...) {
      // A failure becomes a return value, because the worker has to leave its serving scope before
      // it passes the error to the reader.
      return PocketTtsExit::failureAtExit(std::current_exception());
    }
    // A requested stop ends here too, so a cancelled stream finishes without an error.
    return nullptr;
  }
};

AsyncStream<AudioFrame> makeStream(std::unique_ptr<StreamingGenerator> generator) {
  // The continuation is copied into the worker, which feeds and ends the stream; the caller gets
  // only the reading side.
  auto [stream, continuation] = AsyncStream<AudioFrame>::makeStream();
  // The stream owns the worker: a reader that goes away stops and joins it.
  stream.adoptWorker(ExitRule::OwnedThread([generator = std::move(generator), continuation](std::stop_token stop) mutable {
    // It works for no waiting caller and never waits for the reader: exit waits for it (its
    // arrays released too), and it ends at its next step.
    std::exception_ptr error;
    {
      const ExitRule::Serving serving(0);
      error = generator->generate(continuation, stop);
      generator.reset();
    }
    // Ended out of the work: ending the stream runs the reader's termination handler, the
    // caller's code, which may wait for a thread that is exiting.
    continuation.finish(error);
  }));
  return stream;
}

AsyncStream<AudioFrame> streamFor(const std::string& text, const std::optional<std::string>& voice,
                                  const PocketTtsVoiceData* givenVoice, float temperature,
                                  std::optional<uint64_t> seed) {
  auto store = requireStore();
  if (voice) {
    logger().debug("PocketTTS streaming synthesis: '" + text + "'");
    logger().info("PocketTTS streaming synthesis of " + std::to_string(text.size()) + " bytes of text with voice '" +
                  *voice + "'");
  } else {
    logger().debug("PocketTTS streaming synthesis with custom voice: '" + text + "'");
    logger().info("PocketTTS streaming synthesis of " + std::to_string(text.size()) +
                  " bytes of text with a custom voice");
  }
  auto generator = std::make_unique<StreamingGenerator>();
  generator->constants = store->constants();
  // With no voice name, givenVoice must not be null. The data is copied because the worker may
  // outlive the caller's reference.
  generator->voiceData = voice ? store->voiceData(*voice) : *givenVoice;
  generator->chunks = chunkText(text, generator->constants->tokenizer, PocketTtsConstants::maxTokensPerChunk);
  generator->condModel = store->condStep();
  generator->stepModel = store->flowlmStep();
  generator->flowModel = store->flowDecoder();
  generator->mimiModel = store->mimiDecoder();
  store->repoDir();
  generator->mimiState = store->mimiInitialState();
  generator->bosEmb = createBosEmbedding(generator->constants->bosEmbedding);
  generator->rng = SeededRNG(seed ? *seed : randomSeed());
  generator->temperature = temperature;
  if (voice) logger().info("Streaming " + std::to_string(generator->chunks.size()) + " chunk(s)");
  return makeStream(std::move(generator));
}

std::shared_ptr<PocketTtsSession> startSession(const PocketTtsVoiceData& voiceData, float temperature,
                                               std::optional<uint64_t> seed) {
  auto store = requireStore();
  PocketTtsSession::Parts parts;
  parts.constants = store->constants();
  parts.condModel = store->condStep();
  parts.stepModel = store->flowlmStep();
  parts.flowModel = store->flowDecoder();
  parts.mimiModel = store->mimiDecoder();
  store->repoDir();
  parts.mimiState = store->mimiInitialState();
  parts.bosEmb = createBosEmbedding(parts.constants->bosEmbedding);
  parts.rng = SeededRNG(seed ? *seed : randomSeed());
  parts.temperature = temperature;
  // Has to come before the parts are moved into the session, as it still uses the conditioning
  // model held in them. The snapshot spares the session from running the voice through the model
  // again.
  parts.voiceKVSnapshot = prefillKVCacheVoice(emptyKVCacheState(), voiceData, *parts.condModel);
  logger().info("Session voice prefill at position " + std::to_string(parts.voiceKVSnapshot.position()));
  auto session = std::make_shared<PocketTtsSession>(std::move(parts));
  session->start();
  return session;
}

}  // namespace

AsyncStream<AudioFrame> synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                            std::optional<uint64_t> seed) {
  return PocketTtsExit::run(PocketTtsExit::Work::synthesis,
                            [&] { return streamFor(text, voice, nullptr, temperature, seed); });
}

AsyncStream<AudioFrame> synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                            float temperature, std::optional<uint64_t> seed) {
  // The pointer is used only during setup; streamFor copies the voice before it returns.
  return PocketTtsExit::run(PocketTtsExit::Work::synthesis,
                            [&] { return streamFor(text, std::nullopt, &voiceData, temperature, seed); });
}

std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<uint64_t> seed) {
  return PocketTtsExit::run(PocketTtsExit::Work::synthesis, [&] { return startSession(voiceData, temperature, seed); });
}

}  // namespace vornic::PocketTtsSynthesizer
