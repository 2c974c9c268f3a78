#pragma once
// Errors of the speaker diarization components. Header-only: the foundation's array helpers
// throw two of its cases.
#include <string>

#include "vornic/core/error.h"

namespace vornic {

class DiarizerError : public Error {
 public:
  enum class Kind { memoryAllocationFailed, invalidArrayBounds };

  static DiarizerError memoryAllocationFailed() {
    return DiarizerError(Kind::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.");
  }
  static DiarizerError invalidArrayBounds() {
    return DiarizerError(Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view.");
  }

  Kind kind() const { return kind_; }

 private:
  DiarizerError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
  Kind kind_;
};

}  // namespace vornic
