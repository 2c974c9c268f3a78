#pragma once
// English grapheme-to-phoneme model: a character-level encoder-decoder run greedily, for words
// that no lexicon knows.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/core/error.h"

namespace vornic {

class Model;

class G2PModel {
 public:
  class G2PModelError : public Error {
   public:
    enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static G2PModelError vocabLoadFailed(const std::string& m) {
      return {Kind::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + m};
    }
    static G2PModelError modelLoadFailed(const std::string& m) {
      return {Kind::modelLoadFailed, "Failed to load G2P CoreML model: " + m};
    }
    static G2PModelError encoderPredictionFailed() {
      return {Kind::encoderPredictionFailed, "G2P encoder prediction failed."};
    }
    static G2PModelError decoderPredictionFailed() {
      return {Kind::decoderPredictionFailed, "G2P decoder prediction failed."};
    }
    Kind kind() const { return kind_; }

   private:
    G2PModelError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind_;
  };

  static constexpr const char* vocabFileName = "g2p_vocab.json";
  static constexpr const char* encoderFileName = "G2PEncoder.mlmodelc";
  static constexpr const char* decoderFileName = "G2PDecoder.mlmodelc";
  // Most ids the decoder may append for one word.
  static constexpr int maxDecodeSteps = 64;

  // The process-wide instance, created on first use and kept for the life of the process.
  static G2PModel& shared();

  // A separate instance (tests); it reads the same files as the shared one.
  G2PModel();
  ~G2PModel();
  G2PModel(const G2PModel&) = delete;
  G2PModel& operator=(const G2PModel&) = delete;

  // The phoneme tokens of a lower-case word, or nothing when the model gives none. Loads the
  // files on first need; with the environment variable CI set, a loading failure is logged
  // and answers nothing instead of throwing.
  std::optional<std::vector<std::string>> phonemize(const std::string& word);

  // Loads the vocabulary and both models now, so that later calls do not fail on loading.
  void ensureModelsAvailable();

  // Tests only: forgets the loaded vocabulary and models so the next call loads again from
  // the current cache folder.
  void unloadForTesting();

 private:
  // Loads what is missing; the caller holds mutex_.
  void loadIfNeeded();
  std::optional<std::vector<std::string>> run(const std::string& word);

  AppLogger logger_{"com.vornic.tts", "G2PModel"};
  std::optional<std::unordered_map<std::string, int32_t>> graphemeToId_;
  std::optional<std::unordered_map<int32_t, std::string>> idToPhoneme_;
  int32_t bosTokenId_ = 1;
  int32_t eosTokenId_ = 2;
  int32_t unkTokenId_ = 3;
  std::shared_ptr<Model> encoder_;
  std::shared_ptr<Model> decoder_;
  std::mutex mutex_;
};

}  // namespace vornic
