#pragma once
// Bridge to an optional inverse-text-normalisation library (spoken forms to written forms),
// found at run time among the symbols already loaded into the process. When the library is
// absent every operation returns its input unchanged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/core/app_logger.h"

namespace vornic {

class TextNormalizer {
 public:
  // Binds the library's functions when the instance is created.
  TextNormalizer();
  static TextNormalizer& shared();

  bool isNativeAvailable() const { return isNativeAvailable_; }

  std::string normalize(const std::string& text) const;
  std::string normalizeSentence(const std::string& text) const;
  std::string normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const;
  // The result with its text normalised; unchanged (metrics kept) when the text is the same.
  ASRResult normalize(const ASRResult& result) const;

  void addRule(const std::string& spoken, const std::string& written) const;
  bool removeRule(const std::string& spoken) const;
  void clearRules() const;
  int ruleCount() const;
  std::optional<std::string> version() const;

 private:
  using NormalizeFn = char* (*)(const char*);
  using NormalizeSpanFn = char* (*)(const char*, uint32_t);
  using FreeFn = void (*)(char*);
  using AddRuleFn = void (*)(const char*, const char*);
  using RemoveRuleFn = int32_t (*)(const char*);
  using ClearRulesFn = void (*)();
  using RuleCountFn = uint32_t (*)();
  using VersionFn = const char* (*)();

  std::string callOwned(char* result, const std::string& fallback) const;
  // fn on the text, or on each of its pieces between NULs (the NULs kept in place): the library
  // takes C strings, which would end at the first NUL.
  std::string callPieces(const std::string& text, const std::function<char*(const char*)>& fn) const;
  static std::string filterAmbiguousWords(const std::string& text);

  AppLogger logger_{"Vornic", "ITN"};
  bool isNativeAvailable_ = false;
  NormalizeFn nemoNormalize_ = nullptr;
  NormalizeFn nemoNormalizeSentence_ = nullptr;
  NormalizeSpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
  FreeFn nemoFreeString_ = nullptr;
  AddRuleFn nemoAddRule_ = nullptr;
  RemoveRuleFn nemoRemoveRule_ = nullptr;
  ClearRulesFn nemoClearRules_ = nullptr;
  RuleCountFn nemoRuleCount_ = nullptr;
  VersionFn nemoVersion_ = nullptr;
};

}  // namespace vornic
