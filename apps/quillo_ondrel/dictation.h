#pragma once
// Dictation: an audio file becomes recognised text, tidied by the clean-up.
#include <functional>
#include <string>
#include <vector>

#include "apps/quillo_ondrel/cleanup.h"

namespace vornic::quillo {

// Reads an audio file as 16 kHz mono float samples; throws on failure.
using AudioLoader = std::function<std::vector<float>(const std::string& path)>;
// Recognises 16 kHz mono samples; throws on failure.
using Recognizer = std::function<std::string(const std::vector<float>& samples)>;

class Dictation {
 public:
  Dictation(AudioLoader loadAudio, Recognizer recognize, DictationCleaner cleaner);

  // Never fails: a failed recognition gives an empty raw text, which still goes through the
  // clean-up (and so gives an empty reply).
  std::string doTranscribe(const std::string& wav, const std::string& prior) const;

 private:
  AudioLoader loadAudio_;
  Recognizer recognize_;
  DictationCleaner cleaner_;
};

}  // namespace vornic::quillo
