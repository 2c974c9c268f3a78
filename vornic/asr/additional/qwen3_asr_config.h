#pragma once
// Fixed constants, languages, model precisions and errors of the decoder-only multilingual
// recogniser (Qwen3-ASR): an audio encoder whose frames are spliced into the chat prompt of a
// stateful language-model decoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornic/core/error.h"
#include "vornic/hub/repo.h"

namespace vornic {

struct Qwen3AsrConfig {
  Qwen3AsrConfig() = delete;

  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t numMelBins = 128;
  static constexpr int64_t melWindowSize = 100;
  static constexpr int64_t convDownsampleFactor = 8;
  static constexpr int64_t outputFramesPerWindow = 13;
  static constexpr int64_t encoderDModel = 896;
  static constexpr int64_t encoderOutputDim = 1024;
  static constexpr int64_t encoderNumLayers = 18;
  static constexpr int64_t encoderNumHeads = 14;
  static constexpr int64_t hiddenSize = 1024;
  static constexpr int64_t intermediateSize = 3072;
  static constexpr int64_t numDecoderLayers = 28;
  static constexpr int64_t numAttentionHeads = 16;
  static constexpr int64_t numKVHeads = 8;
  static constexpr int64_t headDim = 128;
  static constexpr int64_t vocabSize = 151936;
  static constexpr double ropeTheta = 1000000.0;
  // Published split of the rotary pairs; every token uses one position for all 64 pairs.
  static constexpr std::array<int64_t, 3> mropeSection = {24, 20, 20};
  static constexpr int64_t audioStartTokenId = 151669;
  static constexpr int64_t audioEndTokenId = 151670;
  static constexpr int64_t audioTokenId = 151676;
  static constexpr int64_t asrTextTokenId = 151704;
  static constexpr std::array<int64_t, 2> eosTokenIds = {151643, 151645};
  static constexpr int64_t imStartTokenId = 151644;
  static constexpr int64_t imEndTokenId = 151645;
  static constexpr int64_t systemTokenId = 8948;
  static constexpr int64_t userTokenId = 872;
  static constexpr int64_t assistantTokenId = 77091;
  static constexpr int64_t newlineTokenId = 198;
  static constexpr int64_t maxSequenceLength = 4096;
  // Nominal; the recogniser does not check it.
  static constexpr double maxAudioSeconds = 30.0;
  // Key-value cache capacity of the decoder, in positions.
  static constexpr int64_t maxCacheSeqLen = 512;

  static constexpr bool isEosToken(int64_t id) { return id == eosTokenIds[0] || id == eosTokenIds[1]; }

  // The 30 recognition languages; the raw value is the language code.
  class Language {
   public:
    enum Case : int {
      chinese, english, cantonese, arabic, german, french, spanish, portuguese, indonesian, italian,
      korean, russian, thai, vietnamese, japanese, turkish, hindi, malay, dutch, swedish,
      danish, finnish, polish, czech, filipino, persian, greek, hungarian, macedonian, romanian,
    };
    static constexpr std::size_t caseCount = 30;

    constexpr Language(Case value) : value_(value) {}  // NOLINT: a case is a Language
    constexpr operator Case() const { return value_; }

    // The case whose code equals the text exactly, or nothing.
    static std::optional<Language> fromRawValue(std::string_view rawValue);
    // A code or an English name, ignoring letter case (full Unicode lower-casing, no trimming).
    static std::optional<Language> from(std::string_view codeOrName);
    static const std::array<Language, caseCount>& allCases();

    std::string_view rawValue() const;
    std::string_view englishName() const;

   private:
    Case value_;
  };
};

// The two model precisions, each its own folder of one hub repository.
class Qwen3AsrVariant {
 public:
  enum Case : int { f32, int8 };
  constexpr Qwen3AsrVariant(Case value) : value_(value) {}  // NOLINT: a case is a variant
  constexpr operator Case() const { return value_; }

  static std::optional<Qwen3AsrVariant> fromRawValue(std::string_view rawValue);
  static const std::array<Qwen3AsrVariant, 2>& allCases();
  std::string_view rawValue() const { return value_ == f32 ? "f32" : "int8"; }
  Repo repo() const { return value_ == f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8; }

 private:
  Case value_;
};

// The errors of the recogniser, its model bundle and its streaming wrapper.
class Qwen3AsrError : public Error {
 public:
  enum class Kind { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

  static Qwen3AsrError modelNotFound(const std::string& message) {
    return {Kind::modelNotFound, message, "Qwen3-ASR model not found: " + message};
  }
  static Qwen3AsrError encoderFailed(const std::string& message) {
    return {Kind::encoderFailed, message, "Audio encoder failed: " + message};
  }
  static Qwen3AsrError decoderFailed(const std::string& message) {
    return {Kind::decoderFailed, message, "Decoder failed: " + message};
  }
  static Qwen3AsrError generationFailed(const std::string& message) {
    return {Kind::generationFailed, message, "Generation failed: " + message};
  }
  static Qwen3AsrError invalidVocabulary() { return {Kind::invalidVocabulary, {}, "Invalid vocabulary file"}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  Qwen3AsrError(Kind kind, std::string message, std::string description)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// Work of the decoder-only recogniser once the process is exiting (vornic/core/exit_rule.h),
// whether it had not started or exit ends it at its next step: Qwen3AsrError::generationFailed
// with "Transcription not started: the process is exiting", or "Loading not started: ...".
[[noreturn]] void throwQwen3TranscriptionExiting();
[[noreturn]] void throwQwen3LoadingExiting();

}  // namespace vornic

template <>
struct std::hash<vornic::Qwen3AsrConfig::Language> {
  std::size_t operator()(vornic::Qwen3AsrConfig::Language language) const noexcept {
    return std::hash<std::string_view>()(language.rawValue());
  }
};
