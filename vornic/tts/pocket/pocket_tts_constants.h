#pragma once
// Fixed numbers, records and errors of the flow-matching synthesis engine.
#include <string>
#include <utility>
#include <vector>

#include "vornic/core/error.h"
#include "vornic/tts/pocket/sentencepiece_tokenizer.h"

namespace vornic {

namespace PocketTtsConstants {
inline constexpr int audioSampleRate = 24000;
inline constexpr int samplesPerFrame = 1920;
inline constexpr int latentDim = 32;
inline constexpr int transformerDim = 1024;
inline constexpr int vocabSize = 4001;
inline constexpr int embeddingDim = 1024;
inline constexpr int numLsdSteps = 8;
inline constexpr float temperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr int shortTextPadFrames = 3;
inline constexpr int longTextExtraFrames = 1;
inline constexpr int extraFramesAfterDetection = 2;
inline constexpr int shortTextWordThreshold = 5;
inline constexpr int maxTokensPerChunk = 50;
inline constexpr int kvCacheLayers = 6;
inline constexpr int kvCacheMaxLen = 512;
inline constexpr const char* defaultVoice = "alba";
inline constexpr int voicePromptLength = 125;
inline constexpr const char* defaultModelsSubdirectory = "Models";
}  // namespace PocketTtsConstants

// The constant files of one model repository, read once by the model store.
struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // latentDim values
  std::vector<float> textEmbedTable;  // vocabSize rows of embeddingDim values, row-major
  SentencePieceTokenizer tokenizer;
};

// A voice prompt: promptLength conditioning frames of embeddingDim values, frame after frame.
struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;
  int promptLength = 0;
};

class PocketTTSError : public Error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static PocketTTSError downloadFailed(const std::string& m) {
    return {Kind::downloadFailed, m, "Download failed: " + m};
  }
  static PocketTTSError corruptedModel(const std::string& m) {
    return {Kind::corruptedModel, m, "Model " + m + " is corrupted"};
  }
  static PocketTTSError modelNotFound(const std::string& m) {
    return {Kind::modelNotFound, m, "Model " + m + " not found"};
  }
  static PocketTTSError processingFailed(const std::string& m) {
    return {Kind::processingFailed, m, "Processing failed: " + m};
  }

  Kind kind() const { return kind_; }
  // The message the case carries, without the case's prefix.
  const std::string& message() const { return message_; }

 private:
  PocketTTSError(Kind kind, std::string message, std::string description)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace vornic
