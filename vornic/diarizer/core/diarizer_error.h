#pragma once
// Errors of the speaker diarization components. Header-only: the foundation's array helpers
// throw two of its cases.
#include <string>

#include "vornic/core/error.h"

namespace vornic {

class DiarizerError : public Error {
 public:
  enum class Kind {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

  static DiarizerError processingFailed(const std::string& message) {
    return DiarizerError(Kind::processingFailed, "Processing failed: " + message, message);
  }
  static DiarizerError notInitialized() {
    return DiarizerError(Kind::notInitialized, "Diarization system not initialized. Call initialize() first.");
  }
  static DiarizerError modelDownloadFailed() {
    return DiarizerError(Kind::modelDownloadFailed, "Failed to download required models.");
  }
  static DiarizerError modelCompilationFailed() {
    return DiarizerError(Kind::modelCompilationFailed, "Failed to compile CoreML models.");
  }
  static DiarizerError embeddingExtractionFailed() {
    return DiarizerError(Kind::embeddingExtractionFailed, "Failed to extract speaker embedding from audio.");
  }
  static DiarizerError invalidAudioData() {
    return DiarizerError(Kind::invalidAudioData, "Invalid audio data provided.");
  }
  static DiarizerError memoryAllocationFailed() {
    return DiarizerError(Kind::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.");
  }
  static DiarizerError invalidArrayBounds() {
    return DiarizerError(Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view.");
  }

  Kind kind() const { return kind_; }
  // The message of processingFailed; empty for the other cases.
  const std::string& message() const { return message_; }

 private:
  DiarizerError(Kind kind, std::string description, std::string message = {})
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// What model work of the chunked diarizer fails with once the process is exiting
// (vornic/core/exit_rule.h), whether it had started or not.
[[noreturn]] inline void throwDiarizerExiting() {
  throw DiarizerError::processingFailed("Diarization not started: the process is exiting");
}

}  // namespace vornic
