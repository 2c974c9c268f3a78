#pragma once
// Errors of the synthesis engines and their text front-end.
#include <string>

#include "vornic/core/error.h"

namespace vornic {

class TTSError : public Error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static TTSError downloadFailed(const std::string& m) {
    return TTSError(Kind::downloadFailed, m, "Download failed: " + m);
  }
  static TTSError corruptedModel(const std::string& m) {
    return TTSError(Kind::corruptedModel, m, "Model " + m + " is corrupted");
  }
  static TTSError modelNotFound(const std::string& m) {
    return TTSError(Kind::modelNotFound, m, "Model " + m + " not found");
  }
  static TTSError processingFailed(const std::string& m) {
    return TTSError(Kind::processingFailed, m, "Processing failed: " + m);
  }

  Kind kind() const noexcept { return kind_; }
  // The message the case carries, without the fixed prefix.
  const std::string& message() const noexcept { return message_; }

 private:
  TTSError(Kind kind, std::string message, std::string description)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace vornic
