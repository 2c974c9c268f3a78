#include "vornic/asr/streaming/sliding_window_asr_manager.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "vornic/audio/decimal_text.h"
#include "vornic/audio/down_mix.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"
#include "vornic/core/own_class.h"
#include "vornic/core/owned_thread.h"

namespace vornic {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int64_t samplesPerFrame = 1280;
// Queued audio beyond this gets one warning: transcription is falling behind.
constexpr int64_t backlogWarningMicroseconds = 60'000'000;

std::string sourceText(AudioSource source) { return std::string(audioSourceName(source)); }

std::string floatText(float value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::string joinNonEmpty(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// Characters as a reader counts them: UTF-8 code points.
size_t characterCount(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool holdsOnlyFiniteSamples(const AudioPCMBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  if (format.commonFormat == AudioCommonFormat::pcmFormatInt16 ||
      format.commonFormat == AudioCommonFormat::pcmFormatInt32 || buffer.frameLength() <= 0)
    return true;
  if (format.commonFormat == AudioCommonFormat::pcmFormatFloat32 && format.channelCount == 1) {
    const float* data = buffer.floatChannelData(0);
    return !data || allFinite(std::span<const float>(data, static_cast<size_t>(buffer.frameLength())));
  }
  for (uint32_t channel = 0; channel < format.channelCount; ++channel)
    for (int64_t frame = 0; frame < buffer.frameLength(); ++frame)
      if (!std::isfinite(buffer.sampleAsFloat(channel, frame))) return false;
  return true;
}

int64_t bufferMicroseconds(const AudioPCMBuffer& buffer) {
  const double rate = buffer.format().sampleRate;
  if (!(rate > 0)) return 0;
  return static_cast<int64_t>(static_cast<double>(buffer.frameLength()) / rate * 1e6);
}

}  // namespace

struct SlidingWindowAsrManager::UpdateSlot {
  std::mutex mutex;
  std::optional<AsyncStream<SlidingWindowTranscriptionUpdate>::Continuation> current;
  uint64_t currentId = 0;
  uint64_t lastId = 0;
};

namespace {

// What a caller supplies in place of the manager's own parts runs as caller code.
template <class R, class... Args>
std::function<R(Args...)> asCallerCode(std::function<R(Args...)> supplied) {
  if (!supplied) return supplied;
  return [supplied = std::move(supplied)](Args... args) -> R {
    return ExitRule::callerCode([&]() -> R { return supplied(std::forward<Args>(args)...); });
  };
}

// Runs a call of the batch recogniser: the toolkit's own is model work, but a product of the
// caller's factory of any other class (an override) is the caller's code, which may wait for the
// exiting thread: exit waits for it only a short time.
template <class Call>
decltype(auto) callRecognizer(const SlidingWindowBatchRecognizer& recognizer, Call&& call) {
  if (isExactlyOneOf<SlidingWindowBatchRecognizer>(recognizer)) return std::forward<Call>(call)();
  return ExitRule::callerCode(std::forward<Call>(call));
}

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config,
                                                 SlidingWindowBatchRecognizerFactory batchRecognizerFactory)
    : SlidingWindowAsrManager(config, Dependencies{std::move(batchRecognizerFactory), {}, {}, {}}) {}

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config, Dependencies dependencies)
    : logger_("SlidingWindowASR"),
      config_(config),
      factory_(std::move(dependencies.batchRecognizerFactory)),
      modelLoader_(std::move(dependencies.modelLoader)),
      spotKeywords_(std::move(dependencies.spotKeywords)),
      rescore_(std::move(dependencies.rescore)),
      updates_(std::make_shared<UpdateSlot>()) {
  factory_ = asCallerCode(std::move(factory_));
  modelLoader_ = asCallerCode(std::move(modelLoader_));
  spotKeywords_ = asCallerCode(std::move(spotKeywords_));
  rescore_ = asCallerCode(std::move(rescore_));
  if (!factory_)
    factory_ = [](const ASRConfig& asrConfig) { return std::make_shared<SlidingWindowBatchRecognizer>(asrConfig); };
  if (!modelLoader_) modelLoader_ = loadSlidingWindowModels;
  if (!spotKeywords_)
    spotKeywords_ = [](const CtcKeywordSpotter& spotter, const std::vector<float>& samples,
                       const CustomVocabularyContext& vocabulary) {
      return spotter.spotKeywordsWithLogProbs(samples, vocabulary, std::nullopt);
    };
  if (!rescore_)
    rescore_ = [](const VocabularyRescorer& rescorer, const std::string& text, const std::vector<TokenTiming>& timings,
                  const CtcLogProbTable& logProbs, double frameDuration, float cbw, double marginSeconds,
                  float minSimilarity) {
      return rescorer.ctcTokenRescore(text, timings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    };
  auto [stream, builder] = AsyncStream<AudioPCMBuffer>::makeStream();
  inputSequence_ = stream;
  inputBuilder_ = builder;
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + decimalText(config_.chunkSeconds) +
               "s left=" + decimalText(config_.leftContextSeconds) + "s right=" +
               decimalText(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  inputBuilder_.finish();
  // Join here, before any member the task uses is destroyed.
  // A manager that lives for the program is destroyed by exit, which may have been called on the
  // task's own thread, or while the task is in the caller's code: it is then let be.
  ExitRule::OwnedThread task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(recognizerTask_);
  }
  task.end();
}

// ---- Lifecycle ----

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          const std::optional<VocabularyRescorer::Config>& config) {
  // The blank follows the last piece of the CTC vocabulary.
  CtcKeywordSpotter spotter(ctcModels, static_cast<int>(ctcModels.vocabulary.size()));
  const int64_t termCount = static_cast<int64_t>(vocabulary.terms.size());
  const auto sizeConfig = ContextBiasingConstants::rescorerConfig(termCount);
  std::optional<VocabularyRescorer> rescorer;
  std::exception_ptr failure;
  try {
    rescorer = VocabularyRescorer::create(spotter, vocabulary,
                                          config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                          CtcModels::defaultCacheDirectory(ctcModels.variant));
  } catch (...) {
    failure = std::current_exception();
  }
  {
    // All fields change at once, so a window never sees half of a configuration.
    std::lock_guard lock(mutex_);
    customVocabulary_ = vocabulary;
    ctcSpotter_ = std::move(spotter);
    vocabSizeConfig_ = sizeConfig;
    if (rescorer) vocabularyRescorer_ = std::move(rescorer);
  }
  if (failure) std::rethrow_exception(failure);
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
               (termCount > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::start(AudioSource source) {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  work.run([&] {
    logger_.info("Starting sliding-window ASR engine for source: " + sourceText(source) + "...");
    start(modelLoader_(), source);
  });
}

void SlidingWindowAsrManager::start(const AsrModels& models, AudioSource source) {
  // Priming is model work; its exiting error reaches the caller as its other failures do.
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  config_.validateForStreaming();
  {
    std::lock_guard lock(mutex_);
    // Two tasks would be two consumers of one input stream.
    if (starting_ || taskRunning_) throw SlidingWindowAsrError::streamAlreadyExists(source);
    starting_ = true;
  }
  struct StartingGuard {
    std::shared_ptr<Starting> state;
    bool done = false;
    ~StartingGuard() {
      if (done) return;
      std::lock_guard lock(state->mutex);
      state->starting = false;
    }
  } guard{startingState_};

  logger_.info("Starting sliding-window ASR engine with pre-loaded models for source: " + sourceText(source) + "...");
  auto recognizer = factory_(config_.asrConfig());
  std::shared_ptr<SlidingWindowBatchRecognizer> previous;  // let go of after the lock
  {
    std::lock_guard lock(mutex_);
    audioSource_ = source;
    previous = std::exchange(asrManager_, recognizer);
  }
  // Its last release runs the caller's destructor when it is the caller's.
  if (previous) callRecognizer(*previous, [&] { previous.reset(); });
  callRecognizer(*recognizer, [&] {
    recognizer->loadModels(models);
    recognizer->initializeDecoderState(source);
  });

  ExitRule::OwnedThread finished;
  {
    std::lock_guard lock(mutex_);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    recoveryReloads_ = 0;
    startTime_ = std::chrono::system_clock::now();
    finished = std::move(recognizerTask_);
    taskRunning_ = true;
    starting_ = false;
    guard.done = true;
    recognizerTask_ = ExitRule::OwnedThread([this](std::stop_token stop) { runRecognizer(std::move(stop)); });
  }
  finished.end();
  logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(AudioPCMBuffer buffer) {
  // One NaN would reach the encoder of every window that holds it; the caller may clean the
  // piece and send it again.
  if (!holdsOnlyFiniteSamples(buffer))
    throw SlidingWindowAsrError::audioBufferProcessingFailed(
        std::make_exception_ptr(std::invalid_argument("the buffer holds samples that are NaN or infinite")));
  const int64_t micros = bufferMicroseconds(buffer);
  if (!inputBuilder_.yield(std::move(buffer))) return;
  const int64_t queued = queuedMicroseconds_.fetch_add(micros, std::memory_order_relaxed) + micros;
  if (queued > backlogWarningMicroseconds && !backlogWarned_.exchange(true, std::memory_order_relaxed))
    logger_.warning("Audio input is backing up: " + std::to_string(queued / 1'000'000) +
                    " s of audio queued ahead of transcription");
}

AsyncStream<SlidingWindowTranscriptionUpdate> SlidingWindowAsrManager::transcriptionUpdates() {
  auto [stream, continuation] = AsyncStream<SlidingWindowTranscriptionUpdate>::makeStream();
  std::lock_guard lock(updates_->mutex);
  const uint64_t id = ++updates_->lastId;
  // Only this stream's own producer end is cleared when it ends: ending an older stream must
  // not silence the newest.
  std::weak_ptr<UpdateSlot> weak = updates_;
  stream.setOnTermination([weak, id] {
    if (auto slot = weak.lock()) {
      std::lock_guard slotLock(slot->mutex);
      if (slot->currentId == id) slot->current.reset();
    }
  });
  updates_->current = continuation;
  updates_->currentId = id;
  return stream;
}

std::string SlidingWindowAsrManager::finish() {
  // The task's windows are this call's work: exit ends them, and this wait, at the next window.
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  logger_.info("Finishing sliding-window ASR...");
  inputBuilder_.finish();
  std::unique_lock lock(mutex_);
  if (!taskDoneChanged_.wait(lock, ExitSignal::tokenForThisThread(), [this] { return !taskRunning_; }))
    throwTranscriptionExiting();
  std::string text;
  if (customVocabulary_ && vocabularyRescorer_) {
    // The rescored words exist only in the windows' texts. The transcripts would lose a window
    // whose successor was not confirmed, so every window's text is joined instead.
    for (const auto& windowText : windowTexts_) text = joinNonEmpty(text, windowText);
  } else if (!accumulatedTokens_.empty() && asrManager_) {
    text = asrManager_->convertTokensToText(accumulatedTokens_);
  } else {
    text = joinNonEmpty(confirmedTranscript_, volatileTranscript_);
  }
  lock.unlock();
  logger_.info("Final transcription: " + std::to_string(characterCount(text)) + " characters");
  return text;
}

void SlidingWindowAsrManager::reset() {
  const ExitRule::ModelWork work(throwTranscriptionExiting);
  std::shared_ptr<SlidingWindowBatchRecognizer> recognizer;
  AudioSource source;
  {
    std::unique_lock lock(mutex_);
    // One reset at a time: another under way is waited for (or exit ends the wait).
    if (!windowStateChanged_.wait(lock, ExitSignal::tokenForThisThread(), [this] { return !resetting_; }))
      throwTranscriptionExiting();
    resetting_ = true;
    // A window being transcribed must neither receive pre-reset tokens afterwards nor write
    // its decoder state over the fresh one: let it finish first (or exit end it).
    if (!windowStateChanged_.wait(lock, ExitSignal::tokenForThisThread(), [this] { return !windowInFlight_; })) {
      resetting_ = false;
      windowStateChanged_.notify_all();
      throwTranscriptionExiting();
    }
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    startTime_ = std::chrono::system_clock::now();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    ++resetGeneration_;
    {
      // Samples the converter held back belong to the stream before the reset.
      std::lock_guard converterLock(converterMutex_);
      liveConverter_.reset();
    }
    recognizer = asrManager_;
    source = audioSource_;
  }
  auto endResetting = [this] {
    std::lock_guard lock(mutex_);
    resetting_ = false;
    windowStateChanged_.notify_all();
  };
  try {
    work.run([&] {
      if (recognizer) callRecognizer(*recognizer, [&] { recognizer->initializeDecoderState(source); });
    });
  } catch (...) {
    // Back from the caller's recogniser after exit went on without this thread: exit may have
    // destroyed this manager meanwhile.
    if (ExitRule::leftBehind()) throw;
    endResetting();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    windowTexts_.clear();
    recoveryReloads_ = 0;
  }
  endResetting();
  logger_.info("SlidingWindowAsrManager reset for source: " + sourceText(source));
}

void SlidingWindowAsrManager::cancel() {
  inputBuilder_.finish();
  {
    std::lock_guard lock(mutex_);
    recognizerTask_.request_stop();
    // A window waiting for a reset to end must see the stop.
    windowStateChanged_.notify_all();
  }
  std::optional<AsyncStream<SlidingWindowTranscriptionUpdate>::Continuation> continuation;
  {
    std::lock_guard lock(updates_->mutex);
    continuation = updates_->current;
  }
  // Its termination handler takes the slot's lock: finish outside it.
  if (continuation) continuation->finish();
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  cancel();
  std::shared_ptr<SlidingWindowBatchRecognizer> recognizer;
  {
    std::lock_guard lock(mutex_);
    recognizer = std::move(asrManager_);
    asrManager_.reset();
  }
  // Exit never waits for a cleanup (it runs no model), and may destroy a manager that lives for
  // the program while the caller's recogniser cleans up: what follows uses only what the call holds.
  const AppLogger logger = logger_;
  if (recognizer)
    callRecognizer(*recognizer, [&] {
      // Its last release runs the caller's destructor when it is the caller's.
      const auto held = std::move(recognizer);
      held->cleanup();
    });
  logger.info("SlidingWindowAsrManager resources cleaned up");
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
  std::lock_guard lock(mutex_);
  return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
  std::lock_guard lock(mutex_);
  return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
  std::lock_guard lock(mutex_);
  return audioSource_;
}

// ---- Recogniser task ----

std::vector<float> SlidingWindowAsrManager::convertLive(const AudioPCMBuffer& buffer) {
  const std::vector<float> mono = downMixToMono(buffer);
  std::lock_guard lock(converterMutex_);
  return liveConverter_.convert(mono, buffer.format().sampleRate);
}

std::optional<std::span<const float>> SlidingWindowAsrManager::targetFormatSamples(const AudioPCMBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  if (format != AudioFormat::floatMono(16000.0)) return std::nullopt;
  std::lock_guard lock(converterMutex_);
  // Behind samples the converter still holds, the buffer must go through it to stay in order.
  if (liveConverter_.holdsSamples()) return std::nullopt;
  const float* data = buffer.frameLength() > 0 ? buffer.floatChannelData(0) : nullptr;
  if (!data) return std::span<const float>();
  return std::span<const float>(data, static_cast<size_t>(buffer.frameLength()));
}

void SlidingWindowAsrManager::markTaskDone() {
  std::lock_guard lock(mutex_);
  taskRunning_ = false;
  taskDoneChanged_.notify_all();
}

void SlidingWindowAsrManager::runRecognizer(std::stop_token stop) {
  logger_.info("Recognition task started, waiting for audio...");
  try {
    // Waiting for audio is waiting for the caller: exit waits for each buffer's windows only, and
    // once it has begun the task takes no more.
    while (auto buffer = inputSequence_.next()) {
      // In scope first: exit that begins after the check waits for this buffer's windows.
      const ExitRule::Serving serving(0);
      if (ExitRule::hasBegun()) break;
      queuedMicroseconds_.fetch_sub(bufferMicroseconds(*buffer), std::memory_order_relaxed);
      if (const auto direct = targetFormatSamples(*buffer)) {
        appendSamplesAndProcess(*direct, stop);
        continue;
      }
      std::vector<float> samples;
      try {
        samples = convertLive(*buffer);
      } catch (...) {
        if (stop.stop_requested()) {
          markTaskDone();
          return;
        }
        auto error = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
        logger_.error("Audio buffer processing error: " + error.localizedDescription());
        attemptErrorRecovery(error);
        continue;
      }
      appendSamplesAndProcess(samples, stop);
    }
    const ExitRule::Serving serving(0);
    if (ExitRule::hasBegun()) {
      markTaskDone();
      return;
    }
    // The end of the stream: what the converter still holds is its last audio.
    std::vector<float> tail;
    try {
      std::lock_guard lock(converterMutex_);
      tail = liveConverter_.flush();
    } catch (...) {
      auto error = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
      logger_.error("Audio buffer processing error: " + error.localizedDescription());
      attemptErrorRecovery(error);
    }
    if (!tail.empty()) appendSamplesAndProcess(tail, stop);
    flushRemaining(stop);
    if (ExitRule::hasBegun()) {
      markTaskDone();
      return;
    }
    logger_.info("Recognition task completed");
  } catch (const std::exception& e) {
    // Window failures are handled where they happen; this is only out-of-memory and the like.
    logger_.error("Recognition task stopped: " + std::string(e.what()));
  }
  markTaskDone();
}

std::optional<std::span<const float>> SlidingWindowAsrManager::windowSamples(int64_t windowStart,
                                                                             int64_t windowEnd) const {
  const int64_t from = std::max<int64_t>(0, windowStart - bufferStartIndex_);
  const int64_t to = windowEnd - bufferStartIndex_;
  if (to <= from || static_cast<int64_t>(sampleBuffer_.size()) < to) return std::nullopt;
  return std::span<const float>(sampleBuffer_).subspan(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

int64_t SlidingWindowAsrManager::windowStartFor(int64_t centreStart) const {
  // On the encoder's frame grid, so that a window's frames are the stream's frames: its
  // timings stay exact and the frame where one window stops is the one where the next
  // resumes. Rounded up, so that a window never outgrows left + chunk + right.
  const int64_t wanted = std::max<int64_t>(0, centreStart - config_.leftContextSamples());
  const int64_t up = (wanted + samplesPerFrame - 1) / samplesPerFrame;
  return std::min(up, centreStart / samplesPerFrame) * samplesPerFrame;
}

int64_t SlidingWindowAsrManager::lastWindowStartFor(int64_t centreStart, int64_t end) const {
  // The end-of-stream pass looks at the stream's last two frames, so the last window holds
  // them whatever the left context (the buffer keeps two frames before the next chunk for this,
  // as the stream may end right there).
  const int64_t lastTwo = std::max<int64_t>(0, (end + samplesPerFrame - 1) / samplesPerFrame - 2) * samplesPerFrame;
  return std::min(windowStartFor(centreStart), lastTwo);
}

void SlidingWindowAsrManager::trimBuffer() {
  const int64_t trimTo = std::min(windowStartFor(nextWindowCenterStart_),
                                  std::max<int64_t>(0, nextWindowCenterStart_ / samplesPerFrame - 2) * samplesPerFrame);
  const int64_t drop = trimTo - bufferStartIndex_;
  if (drop >= 1 && static_cast<int64_t>(sampleBuffer_.size()) >= drop) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ += drop;
  }
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::span<const float> samples, const std::stop_token& stop) {
  std::vector<std::shared_ptr<SlidingWindowBatchRecognizer>> inUse;  // dropped after the lock
  std::unique_lock lock(mutex_);
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  const int64_t chunk = config_.chunkSamples();
  const int64_t right = config_.rightContextSamples();
  // Exit ends the task's work at the next window.
  while (!ExitRule::hasBegun()) {
    const int64_t center = nextWindowCenterStart_;
    const int64_t windowEnd = center + chunk + right;
    if (receivedSamples() < windowEnd) return;
    const int64_t windowStart = windowStartFor(center);
    const auto window = windowSamples(windowStart, windowEnd);
    if (!window) return;
    // A reset during the window drops it and starts the stream afresh: nothing advances.
    if (!processWindow(lock, *window, windowStart, center, center + chunk, false, false, stop, inUse)) continue;
    nextWindowCenterStart_ += chunk;
    trimBuffer();
  }
}

void SlidingWindowAsrManager::flushRemaining(const std::stop_token& stop) {
  std::vector<std::shared_ptr<SlidingWindowBatchRecognizer>> inUse;  // dropped after the lock
  std::unique_lock lock(mutex_);
  const int64_t chunk = config_.chunkSamples();
  const int64_t right = config_.rightContextSamples();
  bool ended = false;
  while (!ExitRule::hasBegun()) {
    const int64_t end = receivedSamples();
    const int64_t center = nextWindowCenterStart_;
    if (center >= end) {
      // Without right context the stream can end exactly where a streaming window's audio did,
      // which that window could not know. A window with no chunk of its own ends the stream:
      // it decides a token held over and runs the end-of-stream pass.
      if (ended || end == 0) return;
      const int64_t windowStart = lastWindowStartFor(center, end);
      const auto window = windowSamples(windowStart, end);
      if (!window) return;
      if (!processWindow(lock, *window, windowStart, center, center, true, true, stop, inUse)) continue;
      return;
    }
    const int64_t length = std::min(end - center, chunk);
    const bool last = center + length >= end;
    const int64_t windowStart = last ? lastWindowStartFor(center, end) : windowStartFor(center);
    // A flush window that is not the last keeps what it holds of its right context, so that a
    // token at the end of its chunk is decoded with the audio that follows it.
    const int64_t windowEnd = last ? end : std::min(end, center + length + right);
    const auto window = windowSamples(windowStart, windowEnd);
    if (!window) return;
    if (!processWindow(lock, *window, windowStart, center, center + length, last, windowEnd == end, stop, inUse)) continue;
    ended = last;
    nextWindowCenterStart_ += length;
    trimBuffer();
  }
}

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> timestamps,
                                                                 int64_t windowStartSample) {
  const int64_t offset = windowStartSample / samplesPerFrame;
  if (timestamps.empty() || offset == 0) return timestamps;
  for (int& t : timestamps) t = static_cast<int>(t + offset);
  return timestamps;
}

bool SlidingWindowAsrManager::processWindow(std::unique_lock<std::mutex>& lock, std::span<const float> window,
                                            int64_t windowStartSample, int64_t centreStart, int64_t centreEnd,
                                            bool isLastChunk, bool audioEndsStream, const std::stop_token& stop,
                                            std::vector<std::shared_ptr<SlidingWindowBatchRecognizer>>& inUse) {
  const auto started = SteadyClock::now();
  // The window lies in the buffer as it stands now. Only this task changes the buffer, except
  // reset(), which first waits for a window in flight: the window stays valid while it is in
  // flight, and is not touched once a reset has come.
  const uint64_t generation = resetGeneration_;
  // A reset's thread may end the process meanwhile: exit ends this wait, as it waits for it.
  if (!windowStateChanged_.wait(lock, ExitSignal::tokenForThisThread(),
                                [&] { return !resetting_ || stop.stop_requested(); }))
    return true;
  if (resetGeneration_ != generation) return false;
  auto recognizer = asrManager_;
  if (!recognizer) return true;
  if (inUse.empty() || inUse.back() != recognizer) inUse.push_back(recognizer);
  // A cancelled task's model calls would only be cancelled: drop the window without recovery.
  if (stop.stop_requested()) return true;

  // Frames are counted from the window's first sample, which lies on the frame grid. A frame
  // that straddles a chunk boundary belongs to the later chunk.
  const int firstFrame = static_cast<int>(windowStartSample / samplesPerFrame);
  const TdtStreamWindow streamWindow{
      static_cast<int>(centreStart / samplesPerFrame) - firstFrame,
      isLastChunk ? std::nullopt : std::optional<int>(static_cast<int>(centreEnd / samplesPerFrame) - firstFrame),
      isLastChunk || audioEndsStream};

  const std::vector<int> previous = accumulatedTokens_;
  const AudioSource source = audioSource_;
  AsrManager::ChunkResult chunk;
  std::exception_ptr failure;
  windowInFlight_ = true;
  lock.unlock();
  try {
    chunk = callRecognizer(*recognizer,
                           [&] { return recognizer->transcribeChunk(window, source, previous, streamWindow); });
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  windowInFlight_ = false;
  windowStateChanged_.notify_all();

  if (resetGeneration_ != generation) return false;
  // Exit ended the window: no recovery, the task stops.
  if (stop.stop_requested() || ExitRule::hasBegun()) return true;
  // A window with no chunk of its own only ends the stream: it counts when it finds tokens.
  if (!failure && centreStart == centreEnd && chunk.tokens.empty()) return true;
  if (failure) {
    auto error = SlidingWindowAsrError::modelProcessingFailed(failure);
    lock.unlock();
    logger_.error("Model processing error: " + error.localizedDescription());
    attemptErrorRecovery(error);
    lock.lock();
    return resetGeneration_ == generation;
  }

  const std::vector<int> timestamps = applyGlobalFrameOffset(std::move(chunk.timestamps), windowStartSample);
  const double processingTime = std::chrono::duration<double>(SteadyClock::now() - started).count();
  if (!asrManager_) return true;

  std::string text = recognizer->convertTokensToText(chunk.tokens);
  std::vector<TokenTiming> timings = recognizer->createTokenTimings(chunk.tokens, timestamps, chunk.confidences);
  const float confidence =
      recognizer->calculateConfidence(static_cast<int>(chunk.tokens.size()), isBlank(text), chunk.confidences);

  accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
  const int64_t largest = timestamps.empty() ? 0 : *std::max_element(timestamps.begin(), timestamps.end());
  lastProcessedFrame_ = std::max(lastProcessedFrame_, largest);
  ++segmentIndex_;
  ++processedChunks_;
  recoveryReloads_ = 0;
  logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + text + "', time: " +
                fmt::format("{:.3f}", processingTime) + "s)");

  const double received = static_cast<double>(receivedSamples()) / 16000.0;
  const bool confirmed = static_cast<double>(confidence) >= config_.confirmationThreshold &&
                         received >= config_.minContextForConfirmation;

  if (confirmed && customVocabulary_ && vocabularyRescorer_ && asrManager_) {
    // Kept in flight so that a reset waits for the rescoring too.
    windowInFlight_ = true;
    lock.unlock();
    auto rescored = applyVocabularyRescoring(text, timings, std::vector<float>(window.begin(), window.end()));
    lock.lock();
    windowInFlight_ = false;
    windowStateChanged_.notify_all();
    if (resetGeneration_ != generation) return false;
    if (rescored) text = std::move(rescored->text);
  }

  windowTexts_.push_back(text);
  updateTranscriptionState(text, confidence, confirmed);
  // Published without the lock, kept in flight so that a reset waits for it.
  windowInFlight_ = true;
  lock.unlock();
  publish(SlidingWindowTranscriptionUpdate{text, confirmed, confidence, std::chrono::system_clock::now(),
                                           chunk.tokens, std::move(timings)});
  lock.lock();
  windowInFlight_ = false;
  windowStateChanged_.notify_all();
  return true;
}

void SlidingWindowAsrManager::updateTranscriptionState(const std::string& text, float confidence,
                                                       bool shouldConfirm) {
  const double received = static_cast<double>(receivedSamples()) / 16000.0;
  if (shouldConfirm) {
    if (!volatileTranscript_.empty()) confirmedTranscript_ = joinNonEmpty(confirmedTranscript_, volatileTranscript_);
    volatileTranscript_ = text;
    logger_.debug("CONFIRMED (" + floatText(confidence) + ", " + fmt::format("{:.1f}", received) +
                  "s context): promoted to confirmed; new volatile '" + text + "'");
  } else {
    volatileTranscript_ = text;
    const std::string reason = received < config_.minContextForConfirmation
                                   ? "insufficient context (" + fmt::format("{:.1f}", received) + "s)"
                                   : std::string("low confidence");
    logger_.debug("VOLATILE (" + floatText(confidence) + "): " + reason + " - updated volatile '" + text + "'");
  }
}

void SlidingWindowAsrManager::publish(const SlidingWindowTranscriptionUpdate& update) {
  std::lock_guard lock(updates_->mutex);
  if (updates_->current) updates_->current->yield(update);
}

// ---- Vocabulary boosting ----

std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& windowSamples) {
  std::optional<CtcKeywordSpotter> spotter;
  std::optional<VocabularyRescorer> rescorer;
  std::optional<CustomVocabularyContext> vocabulary;
  std::optional<ContextBiasingConstants::VocabSizeConfig> sizeConfig;
  {
    std::lock_guard lock(mutex_);
    spotter = ctcSpotter_;
    rescorer = vocabularyRescorer_;
    vocabulary = customVocabulary_;
    sizeConfig = vocabSizeConfig_;
  }
  if (!spotter || !rescorer || !vocabulary || tokenTimings.empty()) return std::nullopt;

  CtcKeywordSpotter::SpotKeywordsResult spotted;
  try {
    spotted = spotKeywords_(*spotter, windowSamples, *vocabulary);
  } catch (...) {
    logger_.warning("Vocabulary rescoring failed: " + describe(std::current_exception()));
    return std::nullopt;
  }
  if (spotted.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }

  const float cbw = sizeConfig ? sizeConfig->cbw : ContextBiasingConstants::defaultCbw;
  const float sizeMinSimilarity = sizeConfig ? sizeConfig->minSimilarity : ContextBiasingConstants::minSimilarityFloor;
  const float minSimilarity = std::max(vocabulary->minSimilarity, sizeMinSimilarity);
  auto output = rescore_(*rescorer, text, tokenTimings, spotted.logProbs, spotted.frameDuration, cbw,
                         ContextBiasingConstants::defaultMarginSeconds, minSimilarity);
  if (!output.wasModified) return std::nullopt;
  logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
               " replacement(s) in streaming chunk");
  for (const auto& replacement : output.replacements)
    if (replacement.shouldReplace)
      logger_.debug("  '" + replacement.originalWord + "' \u2192 '" + replacement.replacementWord.value_or("") + "'");
  return output;
}

// ---- Error recovery ----

namespace {
// The error as recovery logs it: our own cases by name and payload, others by description.
std::string textualForm(const std::exception& error) {
  if (const auto* own = dynamic_cast<const SlidingWindowAsrError*>(&error)) return own->caseDescription();
  return error.what();
}
std::string textualForm(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return textualForm(e);
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception& error) {
  // Nothing is primed or loaded again once exit has begun.
  if (ExitRule::hasBegun()) return;
  logger_.warning("Attempting error recovery for: " + textualForm(error));
  const auto* own = dynamic_cast<const SlidingWindowAsrError*>(&error);
  if (!own) {
    resetDecoderForRecovery();
    return;
  }
  using Kind = SlidingWindowAsrError::Kind;
  switch (own->kind()) {
    case Kind::streamAlreadyExists:
      logger_.error("Stream already exists - cannot recover automatically");
      break;
    case Kind::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      break;
    case Kind::audioConversionFailed:
      logger_.info("Recovering from audio conversion error");
      break;
    case Kind::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery();
      break;
    case Kind::invalidConfiguration:
      logger_.error("Configuration error cannot be recovered automatically");
      break;
    case Kind::modelsNotLoaded:
      logger_.error("Models not loaded - cannot recover automatically");
      break;
    case Kind::bufferOverflow:
      logger_.info("Buffer overflow handled automatically");
      break;
  }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
  std::shared_ptr<SlidingWindowBatchRecognizer> recognizer;
  AudioSource source;
  {
    std::lock_guard lock(mutex_);
    recognizer = asrManager_;
    source = audioSource_;
  }
  if (!recognizer) return;
  try {
    callRecognizer(*recognizer, [&] { recognizer->initializeDecoderState(source); });
    logger_.info("Successfully reset decoder state during error recovery");
    return;
  } catch (...) {
    logger_.error("Failed to reset decoder state during recovery: " + textualForm(std::current_exception()));
  }

  int reloads;
  {
    std::lock_guard lock(mutex_);
    reloads = recoveryReloads_;
    if (reloads < maxRecoveryReloads) ++recoveryReloads_;
  }
  if (reloads >= maxRecoveryReloads) {
    logger_.warning("Skipping model reload during recovery: " + std::to_string(reloads) +
                    " reloads since the last transcribed window");
    return;
  }
  try {
    const AsrModels models = modelLoader_();
    auto fresh = factory_(config_.asrConfig());
    callRecognizer(*fresh, [&] { fresh->loadModels(models); });
    {
      std::lock_guard lock(mutex_);
      // A cleanup (or another recovery) in the meantime wins: a cleaned-up recogniser stays
      // without a batch recogniser.
      if (asrManager_ != recognizer) return;
      asrManager_ = fresh;
    }
    logger_.info("Successfully reinitialized ASR manager during error recovery");
  } catch (...) {
    logger_.error("Failed to reinitialize ASR manager during recovery: " + textualForm(std::current_exception()));
  }
}

}  // namespace vornic
