#pragma once
// Live recognition of one audio source over a sliding window: the batch recogniser runs
// again over overlapping windows of a rolling 16 kHz buffer, keeping its decoder state from
// window to window. A window's left context is context only and its decoding stops at the end
// of its chunk, where the next window resumes, so the stream is decoded as the batch
// recogniser decodes the whole recording. Each window gives volatile text and one update; a
// confident window, once enough audio has arrived, promotes the previous volatile text to
// confirmed text. finish()
// flushes the rest of the buffer and returns the whole text. With vocabulary boosting on,
// confirmed windows are corrected towards the caller's terms; failed buffers and windows go
// through a recovery policy that re-primes the decoder and, when that fails, reloads the models.
//
// Thread safety: every operation may be called from any thread. streamAudio() never waits
// for the object. Window bookkeeping and the public operations take turns on one lock that is
// never held across a model call, so cancel(), reset() and transcript reads do not wait for a
// window's transcription.
// Exit (vornic/core/exit_rule.h): once it begins, start(), reset() and finish() fail with
// ASRError::processingFailed("Transcription not started: the process is exiting"); the
// recogniser task takes no more audio and stops at its next window, which exit waits for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/streaming/sliding_window_batch_recognizer.h"
#include "vornic/asr/streaming/sliding_window_types.h"
#include "vornic/asr/vocabulary/context_biasing_constants.h"
#include "vornic/asr/vocabulary/ctc_keyword_spotter.h"
#include "vornic/asr/vocabulary/ctc_models.h"
#include "vornic/asr/vocabulary/custom_vocabulary.h"
#include "vornic/asr/vocabulary/vocabulary_rescorer.h"
#include "vornic/audio/audio_format.h"
#include "vornic/audio/audio_source.h"
#include "vornic/audio/streaming_audio_converter.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/async_stream.h"
#include "vornic/core/owned_thread.h"

namespace vornic {

// Spots the terms in a window's samples; the default runs the spotter's CTC models.
using SlidingWindowKeywordSpotting = std::function<CtcKeywordSpotter::SpotKeywordsResult(
    const CtcKeywordSpotter& spotter, const std::vector<float>& samples, const CustomVocabularyContext& vocabulary)>;
// Rewrites a window's text; the default is the rescorer's own pass.
using SlidingWindowRescoring = std::function<VocabularyRescorer::RescoreOutput(
    const VocabularyRescorer& rescorer, const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const CtcLogProbTable& logProbs, double frameDuration, float cbw, double marginSeconds, float minSimilarity)>;

class SlidingWindowAsrManager {
 public:
  // What the recogniser takes from outside; an empty member means the real one. Tests replace
  // them to script windows, count model loads and return chosen rescorings.
  struct Dependencies {
    SlidingWindowBatchRecognizerFactory batchRecognizerFactory;
    // Used by start(source) and by recovery's reload.
    SlidingWindowModelLoader modelLoader;
    SlidingWindowKeywordSpotting spotKeywords;
    SlidingWindowRescoring rescore;
  };

  // A model error on every window must not reload every model every window: after this many
  // reloads with no window transcribed in between, recovery only re-primes the decoder.
  static constexpr int maxRecoveryReloads = 3;

  explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig(),
                                   SlidingWindowBatchRecognizerFactory batchRecognizerFactory = {});
  SlidingWindowAsrManager(SlidingWindowAsrConfig config, Dependencies dependencies);
  // Ends the input and waits for the recogniser task, whose remaining windows are dropped.
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  // Corrects the text of confirmed windows transcribed after it returns towards the vocabulary's
  // terms, with the CTC models' spotter and a rescorer whose tokenizer is read from the CTC
  // models' cache folder. A tokenizer that cannot be read is thrown; the vocabulary, spotter and
  // size settings are then already replaced and the earlier rescorer (if any) stays, so with
  // none no window is rescored. A second call replaces all four.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt);

  // Downloads (when not cached) and loads the version-3 batch models, then starts.
  void start(AudioSource source = AudioSource::microphone);
  // Throws SlidingWindowAsrError::streamAlreadyExists while a recogniser task runs, and
  // invalidConfiguration when the window geometry cannot be computed; model hand-over and
  // decoder priming failures reach the caller.
  void start(const AsrModels& models, AudioSource source = AudioSource::microphone);

  // Queues one buffer (any format; converted to 16 kHz mono) and returns at once. Buffers sent
  // before start wait; buffers sent after finish() or cancel() are dropped. A buffer holding a
  // NaN or infinite sample is refused with SlidingWindowAsrError::audioBufferProcessingFailed
  // and nothing is queued.
  void streamAudio(AudioPCMBuffer buffer);

  // A new update stream; only the most recently obtained one receives updates.
  AsyncStream<SlidingWindowTranscriptionUpdate> transcriptionUpdates();

  // Ends the input, waits for the task to drain it and flush, and returns the whole text: with
  // boosting on, every window's text as published (rescored where it was), else the text of
  // every token.
  std::string finish();
  // Empties transcripts, buffer, converter and tokens and re-primes the source's decoder state;
  // audio arriving afterwards counts from sample 0. A window copied out of the buffer before it
  // (being transcribed or waiting its turn) is dropped without text and without advancing.
  void reset();
  // Ends the input and the update stream and stops transcribing; never waits for a model call.
  void cancel();
  // cancel(), then releases the batch recogniser and its models.
  void cleanup();

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  const SlidingWindowAsrConfig& config() const { return config_; }

  // Window-relative encoder frame indices to stream frames: + windowStartSample / 1280.
  static std::vector<int> applyGlobalFrameOffset(std::vector<int> timestamps, int64_t windowStartSample);

 private:
  struct UpdateSlot;
  // Tests hand the recovery policy errors that no window raises.
  friend struct SlidingWindowRecoveryProbe;

  void runRecognizer(std::stop_token stop);
  // Mono, then 16 kHz through the stream's converter.
  std::vector<float> convertLive(const AudioPCMBuffer& buffer);
  // The buffer's own samples when it needs no conversion at all.
  std::optional<std::span<const float>> targetFormatSamples(const AudioPCMBuffer& buffer);
  void appendSamplesAndProcess(std::span<const float> samples, const std::stop_token& stop);
  void flushRemaining(const std::stop_token& stop);
  // Called with the lock held; releases it around the model call. The window's chunk is
  // [centreStart, centreEnd) in stream samples; audioEndsStream: the stream has ended where the
  // window's audio ends (in the flush). False when a reset came between the window's copy and
  // its end: the window is dropped and the position must not advance.
  // `inUse` keeps the recogniser the window used, and is dropped by the caller once the lock is
  // let go: a recogniser cleanup() let go meanwhile (maybe the caller's own) is never destroyed
  // with the lock held.
  bool processWindow(std::unique_lock<std::mutex>& lock, std::span<const float> window, int64_t windowStartSample,
                     int64_t centreStart, int64_t centreEnd, bool isLastChunk, bool audioEndsStream,
                     const std::stop_token& stop, std::vector<std::shared_ptr<SlidingWindowBatchRecognizer>>& inUse);
  void updateTranscriptionState(const std::string& text, float confidence, bool shouldConfirm);
  // [windowStart, windowEnd) in stream samples, in the buffer itself; none when not held.
  std::optional<std::span<const float>> windowSamples(int64_t windowStart, int64_t windowEnd) const;
  void trimBuffer();
  // Where the window of the chunk that starts at centreStart begins, in stream samples.
  int64_t windowStartFor(int64_t centreStart) const;
  // The same for the stream's last window, which ends at `end`.
  int64_t lastWindowStartFor(int64_t centreStart, int64_t end) const;
  int64_t receivedSamples() const { return bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size()); }
  void publish(const SlidingWindowTranscriptionUpdate& update);
  void markTaskDone();

  // Returns the rewritten window when the rescorer changed its text.
  std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(const std::string& text,
                                                                           const std::vector<TokenTiming>& tokenTimings,
                                                                           const std::vector<float>& windowSamples);
  // Failed buffers and windows end up here. Never throws; called without the lock.
  void attemptErrorRecovery(const std::exception& error);
  void resetDecoderForRecovery();

  AppLogger logger_;
  // One converter for the whole live stream: converting each buffer on its own loses or gains
  // samples at every buffer boundary. Used by the task; reset() empties it.
  std::mutex converterMutex_;
  StreamingAudioConverter liveConverter_{16000.0};
  const SlidingWindowAsrConfig config_;
  SlidingWindowBatchRecognizerFactory factory_;
  SlidingWindowModelLoader modelLoader_;
  SlidingWindowKeywordSpotting spotKeywords_;
  SlidingWindowRescoring rescore_;

  // The input channel; streamAudio() touches only these, never the lock below.
  AsyncStream<AudioPCMBuffer> inputSequence_;
  AsyncStream<AudioPCMBuffer>::Continuation inputBuilder_;
  // Seconds of audio queued and not yet taken by the task, in microseconds.
  std::atomic<int64_t> queuedMicroseconds_{0};
  std::atomic<bool> backlogWarned_{false};

  std::shared_ptr<UpdateSlot> updates_;

  // What start() still uses on its way out once its caller's factory is back after exit went on
  // without it (the manager may be destroyed by then): start() holds it too.
  struct Starting {
    std::mutex mutex;
    bool starting = false;
  };
  std::shared_ptr<Starting> startingState_ = std::make_shared<Starting>();
  std::mutex& mutex_ = startingState_->mutex;
  std::condition_variable_any taskDoneChanged_;
  std::shared_ptr<SlidingWindowBatchRecognizer> asrManager_;
  ExitRule::OwnedThread recognizerTask_;
  bool& starting_ = startingState_->starting;
  bool taskRunning_ = false;
  AudioSource audioSource_ = AudioSource::microphone;
  int64_t segmentIndex_ = 0;
  int64_t lastProcessedFrame_ = 0;
  std::vector<int> accumulatedTokens_;
  std::vector<float> sampleBuffer_;
  int64_t bufferStartIndex_ = 0;
  int64_t nextWindowCenterStart_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  std::optional<std::chrono::system_clock::time_point> startTime_;
  int64_t processedChunks_ = 0;
  // A window's model call is running with the lock released.
  bool windowInFlight_ = false;
  // reset() is between its two steps: no window may start, so none straddles it; and no other
  // reset, so resets run one at a time (without a lock held while the recogniser, maybe the
  // caller's own, starts its decoder state afresh).
  bool resetting_ = false;
  std::condition_variable_any windowStateChanged_;
  // Counts resets: a window copied under another count belongs to the stream before a reset.
  uint64_t resetGeneration_ = 0;
  // Each window's published text, for finish() with boosting on.
  std::vector<std::string> windowTexts_;
  // Recovery reloads since the last transcribed window.
  int recoveryReloads_ = 0;

  std::optional<CustomVocabularyContext> customVocabulary_;
  std::optional<CtcKeywordSpotter> ctcSpotter_;
  std::optional<VocabularyRescorer> vocabularyRescorer_;
  std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
};

}  // namespace vornic
