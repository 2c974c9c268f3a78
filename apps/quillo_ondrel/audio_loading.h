#pragma once
#include <string>
#include <vector>

#include "vornic/core/error.h"

namespace vornic::quillo {

// A failure of the service's own making (domain "quillo").
class ServiceError : public Error {
 public:
  ServiceError(int code, std::string detail)
      : Error("The operation couldn't be completed. (quillo error " + std::to_string(code) + ": " + detail + ")"),
        code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Reads a whole audio file as 16 kHz mono float samples, taking the first channel of a file
// with several. Throws when the file is missing, not audio, too long or cannot be converted.
std::vector<float> loadAudio(const std::string& path);

}  // namespace vornic::quillo
