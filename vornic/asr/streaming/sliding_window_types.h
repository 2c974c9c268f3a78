#pragma once
// Value types of live recognition over a sliding window: the window geometry and confirmation
// rule, the update published for every transcribed window, and the error family.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/audio/audio_source.h"
#include "vornic/core/error.h"

namespace vornic {

struct SlidingWindowAsrConfig {
  // Centre chunk of every window; the window position advances by exactly this much.
  double chunkSeconds = 15.0;
  // Carried for callers; the recogniser does not read it.
  double hypothesisChunkSeconds = 2.0;
  double leftContextSeconds = 10.0;
  // Streaming windows only: the final flush has no right context.
  double rightContextSeconds = 2.0;
  // Audio the stream must have received before a window may be confirmed.
  double minContextForConfirmation = 10.0;
  double confirmationThreshold = 0.85;

  SlidingWindowAsrConfig() = default;
  // Stored unchanged; start() refuses geometry it cannot run with.
  SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                         double rightContextSeconds, double minContextForConfirmation, double confirmationThreshold);
  // Threshold first, as custom() has it the other way round.
  SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration);

  // 15 s chunks with 10 s before and 2 s after: 27 s windows.
  static const SlidingWindowAsrConfig& defaultConfig();
  // 11 s chunks with 2 s on each side: 15 s windows, one model input.
  static const SlidingWindowAsrConfig& streaming();
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  // The batch recogniser's settings; independent of the window geometry.
  ASRConfig asrConfig() const { return ASRConfig::defaultConfig(); }

  // Seconds to samples at the recogniser's rate, truncated toward zero. Throws
  // SlidingWindowAsrError::invalidConfiguration for a value that is not finite or does not fit
  // 64 bits.
  int64_t sampleCount(double seconds) const;
  int64_t chunkSamples() const { return sampleCount(chunkSeconds); }
  int64_t leftContextSamples() const { return sampleCount(leftContextSeconds); }
  int64_t rightContextSamples() const { return sampleCount(rightContextSeconds); }
  // Throws invalidConfiguration naming the field when the windows cannot be computed: a chunk
  // under one sample, a negative context, counts that are not finite or overflow.
  void validateForStreaming() const;

  bool operator==(const SlidingWindowAsrConfig&) const = default;
};

struct SlidingWindowTranscriptionUpdate {
  std::string text;
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  std::vector<int> tokenIds;
  // Seconds from the start of the stream; empty when none could be made.
  std::vector<TokenTiming> tokenTimings;

  std::vector<std::string> tokens() const;
};

class SlidingWindowAsrError : public Error {
 public:
  enum class Kind {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };

  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  // `underlying` is the wrapped error.
  static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
  static SlidingWindowAsrError audioConversionFailed(std::exception_ptr underlying);
  static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr underlying);
  static SlidingWindowAsrError invalidConfiguration(const std::string& message);
  static SlidingWindowAsrError modelsNotLoaded();
  static SlidingWindowAsrError bufferOverflow();

  Kind kind() const { return kind_; }
  // The source of streamAlreadyExists.
  std::optional<AudioSource> source() const { return source_; }
  // The wrapped error of the three wrapping cases.
  std::exception_ptr underlying() const { return underlying_; }
  // The message of invalidConfiguration, or the wrapped error's description.
  const std::string& message() const { return message_; }
  // The case name with its payload, as recovery logs it: "modelProcessingFailed(...)".
  std::string caseDescription() const;

 private:
  SlidingWindowAsrError(Kind kind, std::string description, std::string message)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::optional<AudioSource> source_;
  std::exception_ptr underlying_;
  std::string message_;
};

}  // namespace vornic
