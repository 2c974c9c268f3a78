#pragma once
// Bytes of a complete mono 16-bit PCM WAV file: a 44-byte RIFF header and the samples,
// normalised so that the loudest sample reaches full scale.
#include <cstdint>
#include <span>
#include <vector>

#include "vornic/core/error.h"

namespace vornic {

class AudioWAVError : public Error {
 public:
  enum class Kind { invalidSampleRate, tooManySamples };
  static AudioWAVError invalidSampleRate(double rate);
  static AudioWAVError tooManySamples(std::size_t count);
  Kind kind() const { return kind_; }

 private:
  AudioWAVError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
  Kind kind_;
};

namespace AudioWAV {

// Rates must lie in (0, 2^31) and counts must keep the RIFF size inside 32 bits
// (at most 2,147,483,629 samples); anything else throws AudioWAVError.
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate);

}  // namespace AudioWAV
}  // namespace vornic
