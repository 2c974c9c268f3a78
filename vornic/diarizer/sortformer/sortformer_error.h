#pragma once
// Errors of the Sortformer diarizer. Header-only, like the configuration that throws one.
#include <string>

#include "vornic/core/error.h"

namespace vornic {

class SortformerError : public Error {
 public:
  enum class Kind {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
  };

  static SortformerError modelLoadFailed(const std::string& m) {
    return {Kind::modelLoadFailed, "Failed to load Sortformer model: " + m, m};
  }
  static SortformerError preprocessorFailed(const std::string& m) {
    return {Kind::preprocessorFailed, "Preprocessor failed: " + m, m};
  }
  static SortformerError inferenceFailed(const std::string& m) {
    return {Kind::inferenceFailed, "Inference failed: " + m, m};
  }
  static SortformerError invalidState(const std::string& m) { return {Kind::invalidState, "Invalid state: " + m, m}; }
  static SortformerError configurationError(const std::string& m) {
    return {Kind::configurationError, "Configuration error: " + m, m};
  }
  static SortformerError insufficientChunkLength(const std::string& m) {
    return {Kind::insufficientChunkLength, "Insufficient chunk length: " + m, m};
  }
  static SortformerError insufficientPredsLength(const std::string& m) {
    return {Kind::insufficientPredsLength, "Insufficient preds length: " + m, m};
  }
  static SortformerError notInitialized() {
    return {Kind::notInitialized, "Sortformer diarizer not initialized. Call initialize() first.", {}};
  }
  static SortformerError invalidAudioData() { return {Kind::invalidAudioData, "Invalid audio data provided.", {}}; }

  Kind kind() const { return kind_; }
  // The message a case carries (empty for the cases without one).
  const std::string& message() const { return message_; }

 private:
  SortformerError(Kind kind, std::string description, std::string message)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// What model work of the Sortformer diarizer fails with once the process is exiting
// (vornic/core/exit_rule.h), whether it had started or not.
[[noreturn]] inline void throwSortformerExiting() {
  throw SortformerError::inferenceFailed("Diarization not started: the process is exiting");
}

}  // namespace vornic
