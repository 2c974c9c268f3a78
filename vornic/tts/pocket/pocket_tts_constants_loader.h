#pragma once
// Reads the engine's raw constant files ("constants_bin" inside the model repository folder):
// the beginning-of-sequence embedding, the text embedding table, the tokenizer and the voice
// prompts. Keeps nothing between calls, so a corrected file is read on the next call.
#include <filesystem>
#include <string>

#include "vornic/core/error.h"
#include "vornic/tts/pocket/pocket_tts_constants.h"

namespace vornic {

class PocketTtsConstantsLoader {
 public:
  class LoadError : public Error {
   public:
    enum class Kind { fileNotFound, invalidSize, tokenizerLoadFailed };

    static LoadError fileNotFound(const std::string& name);
    static LoadError invalidSize(const std::string& name, long long expected, long long actual);
    static LoadError tokenizerLoadFailed(const std::string& description);

    Kind kind() const { return kind_; }
    // The file (or rejected voice) name, or the tokenizer's error description.
    const std::string& name() const { return name_; }
    long long expected() const { return expected_; }
    long long actual() const { return actual_; }

   private:
    LoadError(Kind kind, std::string name, long long expected, long long actual, std::string description)
        : Error(std::move(description)), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}
    Kind kind_;
    std::string name_;
    long long expected_ = 0;
    long long actual_ = 0;
  };

  // folder: the model repository folder (holding "constants_bin").
  static PocketTtsConstantsBundle load(const std::filesystem::path& folder);
  // The voice name keeps only Unicode letters, numbers and "_", so it can never name a path
  // outside "constants_bin".
  static PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& folder);
  static std::string cleanVoiceName(const std::string& voice);
  // A voice prompt from the bytes of its file, checked as loadVoice checks them; stem is the
  // file name without ".bin" (for the errors).
  static PocketTtsVoiceData voiceFromBytes(const std::string& stem, const std::string& bytes);
};

}  // namespace vornic
