#pragma once
// Value types shared by every transducer recogniser: decoder and recogniser settings, the
// transcription result with its token timings, and the recognisers' error family.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vornic/core/asr_performance_metrics.h"
#include "vornic/core/error.h"

namespace vornic {

// Settings of the token-and-duration decoder.
struct TdtConfig {
  bool includeTokenDuration = true;
  // Most tokens emitted on one encoder frame; also the step count of the end-of-audio flush.
  int maxSymbolsPerStep = 10;
  // Frames advanced for each duration class the joint model predicts.
  std::vector<int> durationBins = {0, 1, 2, 3, 4};
  int blankId = 8192;
  // Start positions in a new window tried by the duplicate-token search; never negative.
  int boundarySearchFrames = 20;
  int maxTokensPerChunk = 150;
  // Blanks in a row that end the end-of-audio flush.
  int consecutiveBlankLimit = 5;

  static const TdtConfig& defaultConfig();
  // Throws ASRError::processingFailed naming the first bad field.
  void validate() const;

  bool operator==(const TdtConfig&) const = default;
};

// Settings of a transducer recogniser.
struct ASRConfig {
  // Input rate in Hz; also the least number of samples accepted (one second).
  int sampleRate = 16000;
  TdtConfig tdtConfig = {};
  // Width of one encoder frame as the decoder expects it (overridden per model version).
  int encoderHiddenSize = 1024;
  // Long audio files go through a disk-backed sample source instead of memory.
  bool streamingEnabled = true;
  // Estimated sample count above which a file takes the disk-backed path (30 s).
  int streamingThreshold = 480000;

  static const ASRConfig& defaultConfig();
  // Throws ASRError::processingFailed naming the first bad field.
  void validate() const;

  bool operator==(const ASRConfig&) const = default;
};

// One decoded token with its place in time.
struct TokenTiming {
  // Vocabulary piece with the word-start mark replaced by a space, or "token_<id>".
  std::string token;
  int tokenId = 0;
  double startTime = 0;  // seconds
  double endTime = 0;    // seconds, always after startTime
  float confidence = 0;  // in [0, 1]

  bool operator==(const TokenTiming&) const = default;
};

// The outcome of one transcription.
struct ASRResult {
  std::string text;
  float confidence = 0;     // 0.1 to 1.0
  double duration = 0;      // seconds of audio
  double processingTime = 0;  // seconds spent transcribing
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;

  // Real-time factor; infinite for a zero processing time.
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

  // A copy with the text and both term lists replaced.
  ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
  }

  bool operator==(const ASRResult&) const = default;
};

// JSON form: keys are the field names; absent optionals are not written. Decoding fails with
// nlohmann's own error on a missing required key or a value of the wrong type.
void to_json(nlohmann::json& j, const TokenTiming& t);
void from_json(const nlohmann::json& j, TokenTiming& t);
void to_json(nlohmann::json& j, const ASRResult& r);
void from_json(const nlohmann::json& j, ASRResult& r);
// Same, keeping the keys in field order.
void to_json(nlohmann::ordered_json& j, const TokenTiming& t);
void from_json(const nlohmann::ordered_json& j, TokenTiming& t);
void to_json(nlohmann::ordered_json& j, const ASRResult& r);
void from_json(const nlohmann::ordered_json& j, ASRResult& r);

// The ASRResult as compact JSON text with keys in field order.
std::string toJSONString(const ASRResult& result);
ASRResult asrResultFromJSONString(const std::string& text);

// Errors of the recognisers.
class ASRError : public Error {
 public:
  enum class Kind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(const std::string& message) {
    return ASRError(Kind::processingFailed, "ASR processing failed: " + message, message);
  }
  static ASRError unsupportedPlatform(const std::string& message) {
    return ASRError(Kind::unsupportedPlatform, message, message);
  }
  // `underlying` is the wrapped error's description.
  static ASRError streamingConversionFailed(const std::string& underlying) {
    return ASRError(Kind::streamingConversionFailed, "Streaming audio conversion failed: " + underlying, underlying);
  }
  static ASRError streamingConversionFailed(const std::exception& underlying) {
    return streamingConversionFailed(std::string(underlying.what()));
  }
  static ASRError fileAccessFailed(const std::filesystem::path& file, const std::string& underlying) {
    return ASRError(Kind::fileAccessFailed,
                    "Failed to access audio file at " + file.string() + ": " + underlying, underlying);
  }
  static ASRError fileAccessFailed(const std::filesystem::path& file, const std::exception& underlying) {
    return fileAccessFailed(file, std::string(underlying.what()));
  }
  static ASRError notInitialized() {
    return ASRError(Kind::notInitialized, "AsrManager not initialized. Call initialize() first.", {});
  }
  static ASRError invalidAudioData() {
    return ASRError(Kind::invalidAudioData,
                    "Invalid audio data provided. Must be at least 1 second of 16kHz audio.", {});
  }
  static ASRError modelLoadFailed() {
    return ASRError(Kind::modelLoadFailed, "Failed to load Parakeet CoreML models.", {});
  }
  static ASRError modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.", {});
  }

  Kind kind() const { return kind_; }
  // The case's payload text (message, or the wrapped error's description); empty for none.
  const std::string& message() const { return message_; }

 private:
  ASRError(Kind kind, std::string description, std::string message)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// Recogniser work once the process is exiting (vornic/core/exit_rule.h), whether it had not
// started or exit ends it at its next step: ASRError::processingFailed("Transcription not
// started: the process is exiting").
[[noreturn]] void throwTranscriptionExiting();

}  // namespace vornic
