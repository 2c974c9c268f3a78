/*
 * Turns queued audio into Nemotron tokens one chunk at a time. The public calls check that the
 * models are loaded and hand over to driver_, which calls back into decodeChunk(). That method
 * computes under the work lock, writes the carried caches and decoder state once the chunk has
 * decoded, and returns a closure that adds the tokens and builds the notification. loadModels()
 * has to come first, as it also creates the arrays decodeChunk() needs. Where both locks are held
 * together, the work lock is taken before the state lock.
 */
#include "vornic/asr/streaming/streaming_nemotron_asr_manager.h"

#include <algorithm>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/user_folders.h"
#include "vornic/ml/feature_value.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

// The tensor helpers index three dimensions without checking the rank themselves, so model outputs
// pass through here before they reach them.
void requireRank3(const MultiArray& array, const std::string& name) {
  if (array.shape().size() != 3)
    throw ASRError::processingFailed(name + " must have three dimensions, got " + array.describeShape());
}

}  // namespace

// logger_ is declared before driver_, so it is already built when the driver receives it. No model
// is loaded here.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(ModelConfiguration configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : logger_("NemotronStreaming"),
      mlConfiguration_(configuration),
      requestedChunkSize_(requestedChunkSize),
      driver_(*this, 16000, logger_) {}

void StreamingNemotronAsrManager::setPartialCallback(TranscriptCallback callback) {
  std::lock_guard state(driver_.stateMutex());
  partialCallback_ = std::move(callback);
}

// Reports the chunk length in config_, not the requested size, so the name can change when a load
// takes its values from the metadata. A chunkMs of 560 gives "Nemotron 0.6B (560ms)".
std::string StreamingNemotronAsrManager::displayName() const {
  std::lock_guard state(driver_.stateMutex());
  return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  std::lock_guard state(driver_.stateMutex());
  return config_;
}

// Goes by the requested size alone, with 1120 ms when none was given; a configuration loaded from
// another folder does not change the result.
fs::path StreamingNemotronAsrManager::modelDirectory(const fs::path& modelsFolder) const {
  const NemotronChunkSize size = requestedChunkSize_.value_or(NemotronChunkSize::ms1120);
  return modelsFolder / size.repo().folderName();
}

// ---- Loading ----

void StreamingNemotronAsrManager::loadModels() {
  const ExitRule::ModelWork loading(throwModelLoadingExiting);
  loading.run([&] {
    const fs::path modelsFolder = UserFolders::modelStoreDirectory();
    const fs::path modelDir = modelDirectory(modelsFolder);
    // Of the names, only the 8-bit encoder decides: it is the largest file and the last one
    // written. A download left unfinished is completed whatever it brought.
    if (!DownloadUtils::isRepositoryCached(modelDir, {std::string(ModelNames::NemotronStreaming::encoderInt8File)})) {
      // Must fall back to the same size as modelDirectory(), or the download would fill a
      // different folder from the one loaded below.
      const NemotronChunkSize size = requestedChunkSize_.value_or(NemotronChunkSize::ms1120);
      DownloadUtils::downloadRepo(size.repo(), modelsFolder);
    }
    loadModels(modelDir);
  });
}

void StreamingNemotronAsrManager::loadModels(const fs::path& modelDir) {
  const ExitRule::ModelWork loading(throwModelLoadingExiting);
  loading.run([&] {
    // What the load logs goes out once the locks are let go.
    const AppLogger::HeldBack heldBack;
    const auto work = ExitRule::lockFor(driver_.workMutex(), loading);
    logger_.info("Loading Nemotron CoreML models from " + modelDir.string() + "...");
    // The value is computed before the call, so the state lock covers just the assignment and
    // readers do not wait while a model loads.
    auto publish = [&](auto& field, auto value) {
      const auto state = ExitRule::lockFor(driver_.stateMutex(), loading);
      field = std::move(value);
    };
    const fs::path metadata = modelDir / std::string(ModelNames::NemotronStreaming::metadata);
    std::optional<NemotronStreamingConfig> loaded;
    // Read and validated ahead of the first publish(), so unusable metadata throws while the
    // models and configuration of an earlier load are still in place.
    if (fs::exists(metadata)) {
      loaded = NemotronStreamingConfig::fromFile(metadata);
      loaded->validateForStreaming();
      logger_.info("Loaded config: " + std::to_string(loaded->chunkMs) + "ms chunks, " +
                   std::to_string(loaded->chunkMelFrames) + " mel frames");
    }
    using namespace ModelNames::NemotronStreaming;
    loading.step();
    publish(preprocessor_, Model::load(modelDir / std::string(preprocessorFile), mlConfiguration_));
    loading.step();
    publish(encoder_, Model::load(modelDir / std::string(encoderInt8File), mlConfiguration_));
    loading.step();
    publish(decoder_, Model::load(modelDir / std::string(decoderFile), mlConfiguration_));
    loading.step();
    publish(joint_, Model::load(modelDir / std::string(jointFile), mlConfiguration_));
    // Taken only once the models it sizes work for take it.
    loaded.value_or(config_).validateAgainstModels(preprocessor_->modelDescription(), encoder_->modelDescription(),
                                                   decoder_->modelDescription(), joint_->modelDescription());
    // Without metadata, config_ keeps what it held: its defaults or the values of an earlier load.
    // It has to be set before resetStatesLocked(), which sizes the arrays from it.
    if (loaded) publish(config_, *loaded);
    publish(tokenizer_, std::make_unique<Tokenizer>(modelDir / std::string(tokenizer)));
    resetStatesLocked();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
  });
}

// Puts the carried state back to the start of a stream, leaving tokens, chunk count and buffered
// audio alone. The empty melCache_ tells prependMelCache() that there is no previous chunk, and
// the blank id serves as the previous token of the first decoder run.
void StreamingNemotronAsrManager::resetStatesLocked() {
  cacheChannel_ = MultiArray(config_.cacheChannelShape, MultiArrayDataType::Float32);
  cacheTime_ = MultiArray(config_.cacheTimeShape, MultiArrayDataType::Float32);
  cacheLen_ = MultiArray({1}, MultiArrayDataType::Int32);
  melCache_ = MultiArray();
  hState_ = MultiArray({config_.decoderLayers, 1, config_.decoderHidden}, MultiArrayDataType::Float32);
  cState_ = MultiArray({config_.decoderLayers, 1, config_.decoderHidden}, MultiArrayDataType::Float32);
  lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

// ---- Buffering ----

void StreamingNemotronAsrManager::requireModelsLocked() const {
  // The tokenizer is left out of this check because decoding to ids works without it; finish()
  // tests for it separately.
  if (!preprocessor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
}

void StreamingNemotronAsrManager::appendAudio(const AudioPCMBuffer& buffer) { driver_.append(buffer); }

// The result is always empty; text is delivered through the partial callback,
// getPartialTranscript() and finish(). The models are checked before the buffer is queued, so a
// call without them adds no audio. The inner scope gives up the work lock before the driver
// starts, and decodeChunk() checks again because cleanup() may run in between.
std::string StreamingNemotronAsrManager::process(const AudioPCMBuffer& buffer) {
  const ExitRule::ModelWork transcription(throwTranscriptionExiting);
  transcription.run([&] {
    {
      const auto work = ExitRule::lockFor(driver_.workMutex(), transcription);
      requireModelsLocked();
    }
    appendAudio(buffer);
    driver_.processBufferedAudio(transcription);
  });
  return {};
}

void StreamingNemotronAsrManager::processBufferedAudio() {
  const ExitRule::ModelWork transcription(throwTranscriptionExiting);
  transcription.run([&] {
    {
      const auto work = ExitRule::lockFor(driver_.workMutex(), transcription);
      requireModelsLocked();
    }
    driver_.processBufferedAudio(transcription);
  });
}

std::string StreamingNemotronAsrManager::finish() {
  const ExitRule::ModelWork transcription(throwTranscriptionExiting);
  return transcription.run([&] {
    {
      const auto work = ExitRule::lockFor(driver_.workMutex(), transcription);
      requireModelsLocked();
      const auto state = ExitRule::lockFor(driver_.stateMutex(), transcription);
      // Checked before any decoding: transcriptLocked() gives an empty string without a tokenizer,
      // and the tokens would then be cleared with their text lost.
      if (!tokenizer_) throw ASRError::notInitialized();
    }
    driver_.finish(transcription);
    const auto state = ExitRule::lockFor(driver_.stateMutex(), transcription);
    std::string text = transcriptLocked();
    // The next transcript starts empty, while processedChunks_ goes on counting until reset() or
    // cleanup().
    accumulatedTokenIds_.clear();
    return text;
  });
}

// ---- Reset and clean-up ----

void StreamingNemotronAsrManager::resetLocked() {
  driver_.clearLocked();
  accumulatedTokenIds_.clear();
  processedChunks_ = 0;
  // An error while the arrays are rebuilt is logged rather than thrown, so cleanup() still goes on
  // to release the models.
  try {
    resetStatesLocked();
  } catch (const std::exception& e) {
    logger_.error("Failed to reset states: " + std::string(e.what()));
  }
}

void StreamingNemotronAsrManager::reset() {
  // Declared ahead of the locks and therefore destroyed after them, which holds log output back
  // until both are released.
  const AppLogger::HeldBack heldBack;
  std::lock_guard work(driver_.workMutex());
  std::lock_guard state(driver_.stateMutex());
  resetLocked();
}

void StreamingNemotronAsrManager::cleanup() {
  const AppLogger::HeldBack heldBack;
  std::lock_guard work(driver_.workMutex());
  std::lock_guard state(driver_.stateMutex());
  // This also rebuilds the state arrays, which are dropped again below; decoding needs another
  // loadModels(). config_ and the partial callback survive, so a later load without metadata
  // reuses the last configuration.
  resetLocked();
  preprocessor_.reset();
  encoder_.reset();
  decoder_.reset();
  joint_.reset();
  tokenizer_.reset();
  cacheChannel_ = cacheTime_ = cacheLen_ = melCache_ = hState_ = cState_ = MultiArray();
  logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// ---- Reading ----

std::string StreamingNemotronAsrManager::transcriptLocked() const {
  // Decodes the whole token list on each call, so a partial result is the full text so far and not
  // just the latest addition.
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
  std::lock_guard state(driver_.stateMutex());
  return transcriptLocked();
}

size_t StreamingNemotronAsrManager::bufferedSampleCount() const { return driver_.bufferedSampleCount(); }

int64_t StreamingNemotronAsrManager::processedChunks() const {
  std::lock_guard state(driver_.stateMutex());
  return processedChunks_;
}

double StreamingNemotronAsrManager::modelInferenceSeconds() const {
  std::lock_guard state(driver_.stateMutex());
  double total = 0;
  // The sum covers the models held at the moment, so it falls back to zero after cleanup() and
  // starts over for a newly loaded model.
  for (const auto& model : {preprocessor_, encoder_, decoder_, joint_})
    if (model) total += model->inferenceSeconds();
  return total;
}

// The counter is atomic, so it can be read without either lock while a chunk is decoding.
int64_t StreamingNemotronAsrManager::decoderRuns() const { return decoderRuns_; }

// ---- Tensor helpers ----

MultiArray StreamingNemotronAsrManager::prependMelCache(const NemotronStreamingConfig& config, const MultiArray& mel,
                                                        const MultiArray& melCache) {
  const int64_t bands = config.melFeatures;
  const int64_t total = config.totalMelFrames;
  MultiArray input({1, bands, total}, MultiArrayDataType::Float32);
  float* out = input.data<float>();
  // On the first chunk there is no cache, and the front frames keep the values the array was
  // created with.
  if (melCache) {
    const int64_t cached = std::min(melCache.shape()[2], total);
    for (int64_t m = 0; m < bands; ++m)
      for (int64_t i = 0; i < cached; ++i) out[m * total + i] = melCache.floatAt({0, m, i});
  }
  const int64_t frames = mel.shape()[2];
  // Rows are stored band by band. With total 5 and preEncodeCache 2, at most 3 new frames fit, and
  // the first one of band 1 lands at index 1 * 5 + 2 = 7. Further mel frames are left out of this
  // input.
  const int64_t copied = std::min(total - config.preEncodeCache, frames);
  for (int64_t m = 0; m < bands; ++m)
    for (int64_t i = 0; i < copied; ++i) out[m * total + config.preEncodeCache + i] = mel.floatAt({0, m, i});
  return input;
}

MultiArray StreamingNemotronAsrManager::extractMelCache(const NemotronStreamingConfig& config, const MultiArray& mel) {
  const int64_t bands = config.melFeatures;
  const int64_t frames = mel.shape()[2];
  // With 5 frames and preEncodeCache 2, k is 2 and frames 3 and 4 are copied. A mel shorter than
  // preEncodeCache gives a correspondingly shorter cache, which prependMelCache() accepts.
  const int64_t k = std::min(frames, config.preEncodeCache);
  MultiArray cache({1, bands, k}, MultiArrayDataType::Float32);
  float* out = cache.data<float>();
  for (int64_t m = 0; m < bands; ++m)
    for (int64_t i = 0; i < k; ++i) out[m * k + i] = mel.floatAt({0, m, frames - k + i});
  return cache;
}

// timeIndex must be below the third dimension of encoded; the loop in decodeChunk() ensures this.
MultiArray StreamingNemotronAsrManager::extractEncoderStep(const MultiArray& encoded, int64_t timeIndex) {
  const int64_t dim = encoded.shape()[1];
  MultiArray step({1, dim, 1}, MultiArrayDataType::Float32);
  float* out = step.data<float>();
  for (int64_t d = 0; d < dim; ++d) out[d] = encoded.floatAt({0, d, timeIndex});
  return step;
}

MultiArray StreamingNemotronAsrManager::sliceDecoderOutput(const MultiArray& decoderOut) {
  const int64_t hidden = decoderOut.shape()[1];
  MultiArray slice({1, hidden, 1}, MultiArrayDataType::Float32);
  float* out = slice.data<float>();
  for (int64_t h = 0; h < hidden; ++h) out[h] = decoderOut.floatAt({0, h, 0});
  return slice;
}

// ---- One chunk ----

std::function<StreamingNemotronAsrManager::Notifications()> StreamingNemotronAsrManager::decodeChunk(
    const std::vector<float>& chunk) {
  requireModelsLocked();
  if (!cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) throw ASRError::notInitialized();
  // Reading config_ without the state lock is sound here: it changes only with both locks held,
  // and the work lock is held now.
  const NemotronStreamingConfig& config = config_;

  const int32_t sampleCount = static_cast<int32_t>(chunk.size());
  DictionaryFeatureProvider preprocessorInput({{"audio", MultiArray::fromFloats(chunk, {1, sampleCount})},
                                               {"audio_length", MultiArray::fromInts({&sampleCount, 1}, {1})}});
  MultiArray mel = preprocessor_->prediction(preprocessorInput)->multiArray("mel");
  if (!mel) throw ASRError::processingFailed("Preprocessor failed to produce mel output");
  requireRank3(mel, "Preprocessor mel");
  // Checked before the mel is used, as its last frames also go into the cache for the next chunk
  // and would carry a NaN over.
  requireFiniteOutput(mel, "Preprocessor output mel");
  // Extra bands are tolerated, since the helpers copy just the first melFeatures of them; fewer
  // would make them read past the end.
  if (mel.shape()[1] < config.melFeatures)
    throw ASRError::processingFailed("Preprocessor mel has " + std::to_string(mel.shape()[1]) + " bands, expected " +
                                     std::to_string(config.melFeatures));

  // The length covers the full encoder input, front frames included, and stays the same for a
  // first chunk without a cache.
  const int32_t melLength = static_cast<int32_t>(config.totalMelFrames);
  DictionaryFeatureProvider encoderInput({{"mel", prependMelCache(config, mel, melCache_)},
                                          {"mel_length", MultiArray::fromInts({&melLength, 1}, {1})},
                                          {"cache_channel", cacheChannel_},
                                          {"cache_time", cacheTime_},
                                          {"cache_len", cacheLen_}});
  auto encoderOutput = encoder_->prediction(encoderInput);

  // Nothing of the chunk is kept until it has decoded: a failed chunk stays buffered, and its
  // retry must start from the same caches, mel cache, decoder state and tokens.
  auto staged = [&](const char* name, const MultiArray& old) {
    // An output the encoder does not provide leaves the previous cache in use.
    MultiArray next = encoderOutput->multiArray(name);
    return next ? next : old;
  };
  MultiArray cacheChannel = staged("cache_channel_out", cacheChannel_);
  MultiArray cacheTime = staged("cache_time_out", cacheTime_);
  MultiArray cacheLen = staged("cache_len_out", cacheLen_);
  MultiArray encoded = encoderOutput->multiArray("encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
  requireRank3(encoded, "Encoder output");
  // The caches are not scanned (megabytes per chunk): a NaN in them shows in the next chunk's
  // encoder output, which fails and starts them afresh.
  requireFiniteOutput(encoded, "Encoder output encoded");
  MultiArray melCache = extractMelCache(config, mel);

  int32_t token = lastToken_;
  MultiArray h = hState_;
  MultiArray c = cState_;
  std::vector<int> newTokens;
  const int64_t frames = encoded.shape()[2];
  const int32_t one = 1;
  int symbols = 0;
  MultiArray step;
  // Greedy transducer search: t moves on when the joint picks blank or the symbol limit is
  // reached, so one frame can give several tokens. For picks 7, 9, blank on frame 0, tokens 7 and
  // 9 are added and the decoder has run three times before frame 1. stepFrame avoids extracting
  // the same frame again for each of those runs.
  for (int64_t t = 0, stepFrame = -1; t < frames;) {
    if (stepFrame != t) {
      step = extractEncoderStep(encoded, t);
      stepFrame = t;
    }
    DictionaryFeatureProvider decoderInput({{"token", MultiArray::fromInts({&token, 1}, {1, 1})},
                                            {"token_length", MultiArray::fromInts({&one, 1}, {1})},
                                            {"h_in", h},
                                            {"c_in", c}});
    auto decoded = decoder_->prediction(decoderInput);
    ++decoderRuns_;
    MultiArray decoderOut = decoded->multiArray("decoder_out");
    MultiArray hOut = decoded->multiArray("h_out");
    MultiArray cOut = decoded->multiArray("c_out");
    if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
    requireRank3(decoderOut, "Decoder output");
    requireFiniteOutput(decoderOut, "Decoder output decoder_out");
    DictionaryFeatureProvider jointInput({{"encoder", step}, {"decoder", sliceDecoderOutput(decoderOut)}});
    MultiArray logits = joint_->prediction(jointInput)->multiArray("logits");
    if (!logits) throw ASRError::processingFailed("Joint failed");
    const std::vector<float> values = logits.toFloatVector();
    if (values.empty()) throw ASRError::processingFailed("Joint returned no logits");
    // Has to precede max_element, whose comparisons give no meaningful maximum once a NaN is
    // present. On equal logits the lowest id wins.
    if (!allFinite(values)) throw NonFiniteModelOutput("Joint output logits");
    const auto k = static_cast<int64_t>(std::max_element(values.begin(), values.end()) - values.begin());
    // A blank discards this run's h_out and c_out, so the next frame starts from the state and
    // token of the last real symbol.
    if (k == config.blankIdx) {
      ++t;
      symbols = 0;
      continue;
    }
    // The decoder state is scanned only here because it is kept only when a token is emitted.
    requireFiniteOutput(hOut, "Decoder output h_out");
    requireFiniteOutput(cOut, "Decoder output c_out");
    newTokens.push_back(static_cast<int>(k));
    token = static_cast<int32_t>(k);
    h = hOut;
    c = cOut;
    // Without this limit a model that never picks blank would hold the loop on one frame forever.
    // After the tenth symbol the frame is left, with the new token and state kept.
    if (++symbols == maxSymbolsPerFrame) {
      ++t;
      symbols = 0;
    }
  }

  // The carried fields are written together after the last output check, so they all describe the
  // same chunk.
  cacheChannel_ = cacheChannel;
  cacheTime_ = cacheTime;
  cacheLen_ = cacheLen;
  melCache_ = melCache;
  lastToken_ = token;
  hState_ = h;
  cState_ = c;
  // Runs later with the state lock held, as it changes the tokens and the count that readers see.
  // The callback is only queued in the notifications, and a chunk that decoded to nothing but
  // blanks is counted without queuing one.
  return [this, newTokens = std::move(newTokens)] {
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), newTokens.begin(), newTokens.end());
    ++processedChunks_;
    Notifications notifications;
    if (!newTokens.empty() && partialCallback_ && tokenizer_) notifications.add(partialCallback_, transcriptLocked());
    return notifications;
  };
}

// Only the carried decoding state starts over; tokens already published stay in the transcript.
void StreamingNemotronAsrManager::restartCarriedState() { resetStatesLocked(); }

std::function<StreamingNemotronAsrManager::Notifications()> StreamingNemotronAsrManager::publishWithoutTokens(
    const std::vector<float>& /*chunk*/) {
  // The chunk still counts as processed, but it adds no text and triggers no callback.
  return [this] {
    ++processedChunks_;
    return Notifications();
  };
}

}  // namespace vornic
