#pragma once
// Errors of speech synthesis and of the speech text front-end's assets.
#include <string>
#include <utility>

#include "vornic/core/error.h"

namespace vornic {

class TTSError : public vornic::Error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static TTSError downloadFailed(const std::string& m) { return {Kind::downloadFailed, m, "Download failed: " + m}; }
  static TTSError corruptedModel(const std::string& m) { return {Kind::corruptedModel, m, "Model " + m + " is corrupted"}; }
  static TTSError modelNotFound(const std::string& m) { return {Kind::modelNotFound, m, "Model " + m + " not found"}; }
  static TTSError processingFailed(const std::string& m) {
    return {Kind::processingFailed, m, "Processing failed: " + m};
  }

  Kind kind() const { return kind_; }
  // The message the case carries, without the case's prefix.
  const std::string& message() const { return message_; }

 private:
  TTSError(Kind kind, std::string message, std::string description)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// What Kokoro's model work (a synthesis, a load of its models) fails with once the process is
// exiting (vornic/core/exit_rule.h).
[[noreturn]] inline void throwKokoroExiting() {
  throw TTSError::processingFailed("Synthesis not started: the process is exiting");
}

}  // namespace vornic
