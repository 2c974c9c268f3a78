#pragma once
// Live audio for the decoder-only recogniser: a rolling buffer (at most the last
// maxAudioSeconds) is transcribed again from scratch whenever chunkSeconds of new audio have
// arrived; every result is a whole transcript of the buffer.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/asr/additional/qwen3_asr_config.h"
#include "vornic/asr/additional/qwen3_asr_manager.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"

namespace vornic {

struct Qwen3StreamingConfig {
  double minAudioSeconds = 1.0;  // buffered audio needed before any transcription
  double chunkSeconds = 2.0;     // new audio needed between transcriptions
  double maxAudioSeconds = 30.0;  // longest buffer transcribed; older audio is dropped
  std::optional<Qwen3AsrConfig::Language> language;  // nothing: detection

  static Qwen3StreamingConfig defaultConfig() { return {}; }
  // Throws Qwen3AsrError::generationFailed naming the field when a limit is not finite, does
  // not fit a sample count, or maxAudioSeconds is negative.
  void validate() const;
};

struct Qwen3StreamingResult {
  std::string transcript;
  double audioDuration = 0;  // seconds in the buffer when the result was made
  bool isFinal = false;      // true only for finish()
};

// Operations run one at a time: addAudio, finish, configure and reset made during a
// transcription wait for it; the getters answer at once, from before it. Once exit has begun
// such a wait of addAudio or finish ends with Qwen3AsrError::generationFailed("Transcription not
// started: the process is exiting"); configure and reset, which cannot fail, stop waiting and make
// their change at once (the transcription may be the caller's recogniser waiting for the exiting
// thread, and never end).
class Qwen3StreamingManager {
 public:
  static constexpr int64_t kMaxNewTokens = 512;

  // The recogniser must have its models loaded before the first transcription. Throws as
  // Qwen3StreamingConfig::validate does.
  explicit Qwen3StreamingManager(std::shared_ptr<Qwen3Transcriber> asrManager,
                                 Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());

  // Replaces the settings; buffered audio, transcript and counters are kept.
  void configure(const Qwen3StreamingConfig& config);
  // Empties the buffer and the transcript; the settings are kept.
  void reset();
  // Appends 16 kHz mono samples; returns a result when it transcribed. A failed transcription
  // is thrown and the next call tries again.
  std::optional<Qwen3StreamingResult> addAudio(std::span<const float> samples);
  // Transcribes what arrived since the last result (when at least minAudioSeconds are
  // buffered; the buffer trimmed to maxAudioSeconds first, as for an update), returns the final
  // result and resets. A failure is thrown and leaves the buffer for the next call.
  Qwen3StreamingResult finish();

  std::string currentTranscript() const;
  double currentAudioDuration() const;
  Qwen3StreamingConfig config() const;

 private:
  // Waits, the lock held between waits, until no other call's transcription is under way; once
  // exit has begun the wait ends with the exiting error, or, for a call that is not model work
  // (`work` null), ends there.
  void awaitTurnLocked(std::unique_lock<std::timed_mutex>& lock, const ExitRule::ModelWork* work);
  // Runs the recogniser once, as caller code when it is not the toolkit's own.
  std::string transcribeOnce(std::span<const float> audio, const std::optional<std::string>& language);
  // Transcribes the buffer, the lock let go meanwhile (the turn taken); holds it again after.
  std::string transcribeBufferUnlocked(std::unique_lock<std::timed_mutex>& lock);
  // Drops the oldest samples beyond maxAudioSeconds.
  void trimToLimitLocked();
  std::optional<std::string> languageName() const;
  void resetLocked();

  std::shared_ptr<Qwen3Transcriber> asrManager_;
  Qwen3StreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::string lastTranscript_;
  double lastTranscribeTime_ = 0;
  int64_t samplesSinceLastTranscribe_ = 0;
  AppLogger logger_ = AppLogger::systemLogOnly("Vornic", "Qwen3StreamingManager");
  // Never held while the caller's code runs (the recogniser). Timed: a call waits for it inside
  // its model work (ExitRule::lockFor).
  mutable std::timed_mutex mutex_;
  // A transcription is under way (its turn taken, the lock let go); ended, turnEnded_ is told.
  bool transcribing_ = false;
  std::condition_variable_any turnEnded_;
};

}  // namespace vornic
