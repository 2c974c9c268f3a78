/*
 * Turns live audio into text chunk by chunk and reports when the speaker has stopped. Audio queues
 * in driver_, which cuts it up and calls back into decodeChunk(); that runs the mel front end, the
 * encoder and the transducer under the work lock and returns a step. The driver runs this step
 * under the state lock, where publishChunkLocked() adds the tokens, advances the sample clock and
 * prepares the callbacks. Encoder caches and decoder state pass from chunk to chunk, so a chunk
 * that will be retried must leave them untouched. Models have to be loaded before the first chunk,
 * and again after cleanup().
 */
#include "vornic/asr/streaming/streaming_eou_asr_manager.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/parakeet/caller_progress.h"
#include "vornic/core/exit_rule.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/user_folders.h"
#include "vornic/ml/feature_value.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {
// One value for the front end, the audio_signal shape and the pre_cache shape; the three have to
// agree or the encoder's inputs no longer fit together.
constexpr int kMelBands = 128;
}  // namespace

// driver_ refers to this object as its decoder and to logger_, which must outlive it: logger_ is
// therefore declared before driver_ in the class, and members are destroyed in reverse order.
StreamingEouAsrManager::StreamingEouAsrManager(ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int eouDebounceMs, bool debugFeatures)
    : logger_("StreamingEOU"),
      chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      driver_(*this, 16000, logger_),
      configuration_(configuration),
      // Symmetric Hann window, 0.97 pre-emphasis, additive 2^-24 floor: the model's front end.
      melProcessor_(16000, kMelBands, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      eouDebounceMs_(eouDebounceMs) {
  logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

// An empty function becomes a null pointer, which turns the report off. Calls already queued hold
// their own share of the old callback, so it may still run after this returns.
void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
  auto replaced = StreamingChunkDriver::share(std::move(callback));
  {
    std::lock_guard state(driver_.stateMutex());
    eouCallback_.swap(replaced);
  }
  // The one replaced ends here, after the lock: its captured state is the caller's.
}

// Works like setEouCallback(). Without a partial callback publishChunkLocked() also saves itself
// decoding the token list for each chunk with words.
void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
  auto replaced = StreamingChunkDriver::share(std::move(callback));
  {
    std::lock_guard state(driver_.stateMutex());
    partialCallback_.swap(replaced);
  }
  // The one replaced ends here, after the lock: its captured state is the caller's.
}

std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

Repo StreamingEouAsrManager::repo() const {
  switch (chunkSize_) {
    case StreamingChunkSize::ms160: return Repo::parakeetEou160;
    case StreamingChunkSize::ms320: return Repo::parakeetEou320;
    case StreamingChunkSize::ms1280: return Repo::parakeetEou1280;
  }
  return Repo::parakeetEou160;
}

fs::path StreamingEouAsrManager::defaultCacheDirectory() {
  return UserFolders::modelStoreDirectory() / "parakeet-eou-streaming";
}

// ---- Loading ----

void StreamingEouAsrManager::loadModels() { loadModelsFromHuggingFace(); }

// The configuration is stored first, since loadModels(modelDir) reads it when it builds the
// models. The variant follows from the chunk size, so each size has its own model folder.
void StreamingEouAsrManager::loadModelsFromHuggingFace(const std::optional<fs::path>& cacheDirectory,
                                                       const std::optional<ModelConfiguration>& configuration,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
  const ExitRule::ModelWork loading(throwModelLoadingExiting);
  loading.run([&] {
    if (configuration) {
      // Held only for the assignment: loadModels(modelDir) below takes the same non-recursive
      // mutex, and a download must not block decoding.
      const auto work = ExitRule::lockFor(driver_.workMutex(), loading);
      configuration_ = *configuration;
    }
    const fs::path cache = cacheDirectory.value_or(defaultCacheDirectory());
    const Repo variant = repo();
    const fs::path modelDir = cache / variant.folderName();
    if (DownloadUtils::isRepositoryCached(modelDir, ModelNames::ParakeetEOU::requiredModels())) {
      logger_.info("Using cached Parakeet EOU models at " + modelDir.string());
    } else {
      // No lock: decoding of what is loaded, and the audio path, go on during a download.
      logger_.info("Downloading Parakeet EOU models to " + cache.string() + "...");
      DownloadUtils::downloadRepo(variant, cache, std::nullopt, asCallerCode(progressHandler));
    }
    loadModels(modelDir);
  });
}

void StreamingEouAsrManager::loadModels(const fs::path& modelDir) {
  const ExitRule::ModelWork loading(throwModelLoadingExiting);
  loading.run([&] {
    // Held until the end of the load, so that no chunk is decoded with a mixture of old and new
    // models.
    const auto work = ExitRule::lockFor(driver_.workMutex(), loading);
    logger_.info("Loading CoreML models from " + modelDir.string() + "...");
    // The value is built before this is called, so a slow model load happens outside the state
    // lock and readers wait only for the assignment.
    auto publish = [&](auto& field, auto value) {
      const auto state = ExitRule::lockFor(driver_.stateMutex(), loading);
      field = std::move(value);
    };
    loading.step();
    publish(streamingEncoder_,
            Model::load(modelDir / std::string(ModelNames::ParakeetEOU::encoderFile), configuration_));
    loading.step();
    publish(decoder_, Model::load(modelDir / std::string(ModelNames::ParakeetEOU::decoderFile), configuration_));
    loading.step();
    publish(joint_, Model::load(modelDir / std::string(ModelNames::ParakeetEOU::jointFile), configuration_));
    publish(tokenizer_, std::make_unique<Tokenizer>(modelDir / std::string(ModelNames::ParakeetEOU::vocab)));
    // Built from the decoder and joint models just published, so it has to follow both; it
    // replaces the old decoder together with the state that one carried.
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
    resetStatesLocked();
    {
      // clearLocked() needs both locks. Audio appended while the models were loading is dropped
      // here too.
      const auto state = ExitRule::lockFor(driver_.stateMutex(), loading);
      driver_.clearLocked();
    }
    logger_.info("Models loaded successfully.");
  });
}

// Replaces all four encoder caches, so the next chunk is decoded as the first of a stream. The
// shapes must match the encoder's inputs, and the pre-cache length depends on the chunk size. The
// work lock is enough, because no reader touches the caches.
void StreamingEouAsrManager::resetStatesLocked() {
  preCache_ = MultiArray({1, kMelBands, chunkSize_.preCacheSize()}, MultiArrayDataType::Float32);
  cacheLastChannel_ = MultiArray({17, 1, 70, 512}, MultiArrayDataType::Float32);
  cacheLastTime_ = MultiArray({17, 1, 512, 8}, MultiArrayDataType::Float32);
  cacheLastChannelLen_ = MultiArray({1}, MultiArrayDataType::Int32);
}

// ---- Buffering ----

void StreamingEouAsrManager::appendAudio(const AudioPCMBuffer& buffer) { driver_.append(buffer); }

std::string StreamingEouAsrManager::process(const AudioPCMBuffer& buffer) {
  const ExitRule::ModelWork transcription(throwTranscriptionExiting);
  transcription.run([&] {
    // A refused buffer throws here, before any decoding; audio queued earlier stays for the next
    // call.
    appendAudio(buffer);
    driver_.processBufferedAudio(transcription);
  });
  return {};
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  const double samples = seconds * 16000.0;
  // The upper bound of 2^63 keeps the cast to a 64-bit size_t defined. The cast truncates: 0.0301
  // s gives 481.6 and so 481 zeros.
  if (!std::isfinite(samples) || samples < 0 || samples >= 0x1p63)
    throw std::invalid_argument("Silence duration must be a finite, non-negative number of seconds");
  driver_.appendSamples(std::vector<float>(static_cast<size_t>(samples), 0.0f));
}

size_t StreamingEouAsrManager::bufferedSampleCount() const { return driver_.bufferedSampleCount(); }

void StreamingEouAsrManager::processBufferedAudio() {
  const ExitRule::ModelWork transcription(throwTranscriptionExiting);
  transcription.run([&] { driver_.processBufferedAudio(transcription); });
}

std::string StreamingEouAsrManager::finish() {
  const ExitRule::ModelWork transcription(throwTranscriptionExiting);
  return transcription.run([&] {
    // Should this throw, the tokens are not cleared, so a later finish() can still return the text
    // decoded so far.
    driver_.finish(transcription);
    const auto state = ExitRule::lockFor(driver_.stateMutex(), transcription);
    if (!tokenizer_) return std::string();
    std::string transcript = transcriptLocked();
    // Cleared only after the transcript is built. The sample clock, the chunk count and a
    // confirmed end of utterance stay as they are until reset().
    accumulatedTokenIds_.clear();
    return transcript;
  });
}

// ---- Reset and clean-up ----

void StreamingEouAsrManager::resetLocked() {
  driver_.clearLocked();
  debugFeatureBuffer_.clear();
  accumulatedTokenIds_.clear();
  eouDetected_ = false;
  // Goes together with the sample clock below: a candidate's time kept from the old clock would
  // make the elapsed time negative once the count restarts at zero.
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  try {
    resetStatesLocked();
  } catch (...) {
    // Fresh caches are made again before the next chunk can use them.
  }
  // Null until models are loaded and after cleanup(), while reset() is allowed at either time.
  if (rnntDecoder_) rnntDecoder_->resetState();
  processedChunks_ = 0;
}

void StreamingEouAsrManager::reset() {
  // Work before state, the order used everywhere. Waiting for the work lock lets a chunk in
  // progress finish and publish first, so its tokens are cleared too.
  std::lock_guard work(driver_.workMutex());
  std::lock_guard state(driver_.stateMutex());
  resetLocked();
}

// Resets the stream, then lets go of models, tokenizer and caches; decodeChunk() throws
// notInitialized until they are loaded again. The callbacks and the debounce time are kept.
void StreamingEouAsrManager::cleanup() {
  std::lock_guard work(driver_.workMutex());
  std::lock_guard state(driver_.stateMutex());
  resetLocked();
  streamingEncoder_.reset();
  decoder_.reset();
  joint_.reset();
  rnntDecoder_.reset();
  tokenizer_.reset();
  preCache_ = MultiArray();
  cacheLastChannel_ = MultiArray();
  cacheLastTime_ = MultiArray();
  cacheLastChannelLen_ = MultiArray();
  logger_.info("StreamingEouAsrManager resources cleaned up");
}

// ---- Reading ----

std::string StreamingEouAsrManager::transcriptLocked() const {
  // Decodes the whole token list each time, so callers get the full text so far and not just the
  // newest words; without a tokenizer the text is empty.
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
  std::lock_guard state(driver_.stateMutex());
  return transcriptLocked();
}

bool StreamingEouAsrManager::eouDetected() const {
  std::lock_guard state(driver_.stateMutex());
  return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
  std::lock_guard state(driver_.stateMutex());
  return eouDebounceMs_;
}

// Takes effect with the next published chunk. A candidate already being timed keeps its start and
// is measured against the new value.
void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
  std::lock_guard state(driver_.stateMutex());
  eouDebounceMs_ = milliseconds;
}

double StreamingEouAsrManager::modelInferenceSeconds() const {
  std::lock_guard state(driver_.stateMutex());
  double total = 0;
  // Copies the shared pointers under the state lock, under which loading and cleanup replace them;
  // a model not loaded adds nothing.
  for (const auto& model : {streamingEncoder_, decoder_, joint_})
    if (model) total += model->inferenceSeconds();
  return total;
}

int64_t StreamingEouAsrManager::processedChunks() const {
  std::lock_guard state(driver_.stateMutex());
  return processedChunks_;
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
  nlohmann::ordered_json json;
  size_t count;
  {
    // Features and count are taken under one lock so they agree. Formatting and writing follow
    // without it, so a slow disk holds up no chunk.
    std::lock_guard state(driver_.stateMutex());
    json["mel_features"] = debugFeatureBuffer_;
    count = debugFeatureBuffer_.size();
  }
  json["count"] = count;
  const std::string text = json.dump(2);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The flush is checked as well, because a full disk may show only when the stream's buffer is
  // written out.
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
    throw std::runtime_error("Cannot write debug features to " + file.string());
  logger_.info("Dumped " + std::to_string(count) + " features to " + file.string());
}

// ---- One chunk ----

std::function<StreamingEouAsrManager::Notifications()> StreamingEouAsrManager::decodeChunk(
    const std::vector<float>& chunk) {
  if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
      !rnntDecoder_)
    throw ASRError::notInitialized();

  // Pre-emphasis starts afresh in every chunk.
  auto mel = melProcessor_.computeFlat(chunk, 0.0f);
  // The matrix is shaped by numFrames, while the encoder is told melLength as the length of the
  // audio.
  const int32_t melLength = mel.melLength;
  DictionaryFeatureProvider input({
      {"audio_signal", MultiArray::fromFloats(mel.mel, {1, kMelBands, mel.numFrames})},
      {"audio_length", MultiArray::fromInts({&melLength, 1}, {1})},
      {"pre_cache", preCache_},
      {"cache_last_channel", cacheLastChannel_},
      {"cache_last_time", cacheLastTime_},
      {"cache_last_channel_len", cacheLastChannelLen_},
  });
  auto output = streamingEncoder_->prediction(input);

  // Nothing of the chunk is kept until it has decoded: a failed chunk stays buffered and its
  // retry must start from the same caches, decoder state and debug features.
  auto staged = [&](const char* name, const MultiArray& old) {
    // An output the encoder does not provide leaves the old cache in use rather than passing an
    // empty array to the next chunk.
    MultiArray next = output->multiArray(name);
    return next ? next : old;
  };
  MultiArray preCache = staged("new_pre_cache", preCache_);
  MultiArray cacheLastChannel = staged("new_cache_last_channel", cacheLastChannel_);
  MultiArray cacheLastTime = staged("new_cache_last_time", cacheLastTime_);
  MultiArray cacheLastChannelLen = staged("new_cache_last_channel_len", cacheLastChannelLen_);
  MultiArray encoded = output->multiArray("encoded_output");
  if (!encoded) throw ASRError::processingFailed("Missing encoder output");
  // The caches are not scanned (megabytes per chunk): a NaN in them shows in the next chunk's
  // encoder output, which fails and starts them afresh.
  requireFiniteOutput(encoded, "Encoder output encoded_output");

  // decodeWithEOU() moves the decoder state on as it goes, so a throw halfway would leave it
  // between two chunks; the copy puts it back for the retry.
  const RnntDecoder::State before = rnntDecoder_->state();
  DecodeResult decoded;
  try {
    decoded = rnntDecoder_->decodeWithEOU(encoded, 0, 0, chunkSize_.validOutputLen());
  } catch (...) {
    rnntDecoder_->restore(before);
    throw;
  }

  // Nothing after the decoding above is expected to fail, so caches and decoder state move on
  // together.
  preCache_ = preCache;
  cacheLastChannel_ = cacheLastChannel;
  cacheLastTime_ = cacheLastTime;
  cacheLastChannelLen_ = cacheLastChannelLen;
  return [this, decoded = std::move(decoded), features = std::move(mel.mel)]() mutable {
    return publishChunkLocked(decoded, std::move(features));
  };
}

// Tokens, sample clock and debounce are left alone: only what feeds the next model call starts
// afresh, and the transcript so far survives.
void StreamingEouAsrManager::restartCarriedState() {
  resetStatesLocked();
  rnntDecoder_->resetState();
}

std::function<StreamingEouAsrManager::Notifications()> StreamingEouAsrManager::publishWithoutTokens(
    const std::vector<float>& chunk) {
  std::vector<float> mel;
  // The features are needed only for the debug dump; otherwise the list stays empty and the front
  // end is not run.
  if (debugFeatures_) mel = melProcessor_.computeFlat(chunk, 0.0f).mel;
  // Counted like a chunk without words, so the sample clock and the debounce stay true.
  return [this, features = std::move(mel)]() mutable { return publishChunkLocked(DecodeResult{}, std::move(features)); };
}

StreamingEouAsrManager::Notifications StreamingEouAsrManager::publishChunkLocked(const DecodeResult& decoded,
                                                                                 std::vector<float> mel) {
  if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.begin(), mel.end());
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());

  Notifications notifications;
  // Comes after the new tokens are added, so the text includes this chunk. Chunks without words
  // make no call.
  if (partialCallback_ && tokenizer_ && !decoded.tokenIds.empty())
    notifications.add(partialCallback_, transcriptLocked());
  // Advances by the shift, as the buffer does, not by the chunk length, which would count samples
  // shared by neighbouring chunks twice. The debounce below reads the new value.
  totalSamplesProcessed_ += chunkSize_.shiftSamples();

  // End-of-utterance debounce on the sample clock.
  if (!decoded.eouDetected || !decoded.tokenIds.empty()) {
    // Words in the chunk count as speech even if the end token came with them, so the wait starts
    // over at the next candidate.
    eouFirstDetectedAt_.reset();
  } else {
    if (!eouFirstDetectedAt_) {
      eouFirstDetectedAt_ = totalSamplesProcessed_;
      logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
    }
    // The first candidate chunk measures 0 ms, so a debounce of 0 confirms at once. With a start
    // at 32000 samples and the clock now at 52480, 20480 * 1000 / 16000 gives 1280 ms, which meets
    // a debounce of 1280.
    const int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / 16000;
    if (elapsedMs >= eouDebounceMs_ && !eouDetected_) {
      eouDetected_ = true;
      logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                   std::to_string(elapsedMs) + "ms silence");
      if (eouCallback_ && tokenizer_) notifications.add(eouCallback_, transcriptLocked());
    }
  }
  // Raised last, so the messages above number chunks from zero.
  ++processedChunks_;
  return notifications;
}

}  // namespace vornic
