#pragma once
// Multilingual grapheme-to-phoneme model: a byte-level encoder-decoder run greedily, for the
// voices' other languages. Its output is IPA text split into characters.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/core/error.h"

namespace vornic {

class Model;

// A language of the multilingual model; its raw value is the model's language code.
class MultilingualG2PLanguage {
 public:
  enum Value {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
  };

  constexpr MultilingualG2PLanguage(Value value) : value_(value) {}  // NOLINT implicit, like a case

  // The case whose code equals the text exactly, else nothing.
  static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view code);
  // The language of a Kokoro voice id by its two-character prefix ("af_heart" is American
  // English), else nothing.
  static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);
  // Every case, in declaration order.
  static const std::array<MultilingualG2PLanguage, 9>& allCases();

  Value value() const { return value_; }
  std::string_view rawValue() const;
  std::string_view charsiuCode() const { return rawValue(); }
  // The tag put before a word: "<" + code + ">: ".
  std::string prefix() const;
  // The two voice id prefixes of the language, female then male.
  std::array<std::string_view, 2> voicePrefixes() const;

  friend bool operator==(MultilingualG2PLanguage a, MultilingualG2PLanguage b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

class MultilingualG2PError : public Error {
 public:
  enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
  static MultilingualG2PError modelLoadFailed(const std::string& m) {
    return {Kind::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + m};
  }
  static MultilingualG2PError encoderPredictionFailed() {
    return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed."};
  }
  static MultilingualG2PError decoderPredictionFailed() {
    return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed."};
  }
  Kind kind() const { return kind_; }

 private:
  MultilingualG2PError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
  Kind kind_;
};

class MultilingualG2PModel {
 public:
  static constexpr const char* encoderFileName = "MultilingualG2PEncoder.mlmodelc";
  static constexpr const char* decoderFileName = "MultilingualG2PDecoder.mlmodelc";
  static constexpr int32_t padTokenId = 0;
  static constexpr int32_t eosTokenId = 1;
  static constexpr int32_t byteOffset = 3;
  static constexpr int maxDecodeSteps = 128;

  static MultilingualG2PModel& shared();

  MultilingualG2PModel();
  ~MultilingualG2PModel();
  MultilingualG2PModel(const MultilingualG2PModel&) = delete;
  MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

  // The pronunciation as one string per character, or nothing when the model gives nothing
  // usable. With the environment variable CI set, a loading failure is logged and answers
  // nothing instead of throwing.
  std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);

  void ensureModelsAvailable();

  // Tests only: forgets the loaded models so the next call loads again.
  void unloadForTesting();

 private:
  // Loads what is missing; the caller holds mutex_.
  void loadIfNeeded();
  std::optional<std::vector<std::string>> run(const std::string& word, MultilingualG2PLanguage language);

  AppLogger logger_{"com.vornic.tts", "MultilingualG2PModel"};
  std::shared_ptr<Model> encoder_;
  std::shared_ptr<Model> decoder_;
  std::mutex mutex_;
};

}  // namespace vornic
