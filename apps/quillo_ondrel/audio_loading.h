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

// Bounds on what one dictation may ask of the converter, checked from the file's header before
// any sample is read: a header that claims 1 Hz would otherwise turn a small file into
// hundreds of millions of samples.
inline constexpr double kMinimumAudioSampleRate = 8000;
inline constexpr double kMaximumAudioSeconds = 3600;

// Reads a whole audio file as 16 kHz mono float samples, taking the first channel of a file
// with several. Throws when the path is not a regular file (a FIFO, device or folder), is
// missing or not audio, has a sample rate below kMinimumAudioSampleRate, lasts longer than
// kMaximumAudioSeconds, or cannot be converted.
std::vector<float> loadAudio(const std::string& path);

}  // namespace vornic::quillo
