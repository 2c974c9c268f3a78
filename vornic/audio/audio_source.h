#pragma once
#include <string_view>

namespace vornic {

// Which audio stream a recognition belongs to. Recognisers keep one decoder state per source
// and streaming sessions one engine per source, so the microphone and the system output can
// be transcribed side by side.
enum class AudioSource { microphone, system };

// The case name, as log lines and error texts print a source.
constexpr std::string_view audioSourceName(AudioSource source) {
  return source == AudioSource::system ? "system" : "microphone";
}

}  // namespace vornic
