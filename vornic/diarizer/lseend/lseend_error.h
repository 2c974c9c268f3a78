#pragma once
// Errors of the LS-EEND engine and diarizer.
#include <string>

#include "vornic/core/error.h"

namespace vornic {

class LSEENDError : public Error {
 public:
  enum class Kind {
    invalidMetadata,
    invalidMatrixShape,
    unsupportedAudio,
    modelPredictionFailed,
    missingFeature,
    invalidPath,
    modelLoadFailed,
  };

  static LSEENDError invalidMetadata(const std::string& m) {
    return {Kind::invalidMetadata, "Invalid LS-EEND metadata: " + m, m};
  }
  static LSEENDError invalidMatrixShape(const std::string& m) {
    return {Kind::invalidMatrixShape, "Invalid LS-EEND matrix shape: " + m, m};
  }
  static LSEENDError unsupportedAudio(const std::string& m) {
    return {Kind::unsupportedAudio, "Unsupported LS-EEND audio input: " + m, m};
  }
  static LSEENDError modelPredictionFailed(const std::string& m) {
    return {Kind::modelPredictionFailed, "LS-EEND CoreML prediction failed: " + m, m};
  }
  static LSEENDError missingFeature(const std::string& m) {
    return {Kind::missingFeature, "Missing CoreML feature: " + m, m};
  }
  static LSEENDError invalidPath(const std::string& m) { return {Kind::invalidPath, "Invalid LS-EEND path: " + m, m}; }
  static LSEENDError modelLoadFailed(const std::string& m) {
    return {Kind::modelLoadFailed, "Failed to load LS-EEND model: " + m, m};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  LSEENDError(Kind kind, std::string description, std::string message)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// modelPredictionFailed for a step output holding NaN or infinity, told apart by its type: such
// a step would fail again if fed with the same state, so a session drops its frame instead.
class LSEENDNonFiniteOutput : public LSEENDError {
 public:
  explicit LSEENDNonFiniteOutput(const std::string& output)
      : LSEENDError(LSEENDError::modelPredictionFailed(output + " holds a value that is not a finite number.")) {}
};

// What model work of the LS-EEND engine and diarizer fails with once the process is exiting
// (vornic/core/exit_rule.h), whether it had started or not.
[[noreturn]] inline void throwLSEENDExiting() {
  throw LSEENDError::modelPredictionFailed("Diarization not started: the process is exiting");
}

}  // namespace vornic
