#pragma once
// A user's custom vocabulary: domain terms (with aliases and token ids) and the thresholds that
// biasing applies, read from a JSON document or a plain text list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vornic/asr/vocabulary/ctc_models.h"

namespace vornic {

struct CustomVocabularyTerm {
  std::string text;
  std::optional<float> weight;
  // Absent or non-empty after loading.
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<int>> tokenIds;
  std::optional<std::vector<int>> ctcTokenIds;
  // Unicode lower-casing of text; computed, never read from or written to a file.
  std::string textLowercased;

  CustomVocabularyTerm() = default;
  CustomVocabularyTerm(std::string text, std::optional<float> weight, std::optional<std::vector<std::string>> aliases,
                       std::optional<std::vector<int>> tokenIds, std::optional<std::vector<int>> ctcTokenIds);

  bool operator==(const CustomVocabularyTerm&) const = default;
};

// The JSON document as read.
struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<int64_t> minTermLength;
};

// JSON forms: absent optional values are left out; a missing required key or a value of the
// wrong type throws nlohmann's error, a type error naming the member. Token ids must be whole
// numbers within 32 bits, minTermLength within 64 bits, the other numbers within float range.
void to_json(nlohmann::json& j, const CustomVocabularyTerm& term);
void from_json(const nlohmann::json& j, CustomVocabularyTerm& term);
void to_json(nlohmann::json& j, const CustomVocabularyConfig& config);
void from_json(const nlohmann::json& j, CustomVocabularyConfig& config);

struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;
  float alpha = 0.5f;
  float minCtcScore = -12.0f;
  float minSimilarity = 0.52f;
  float minCombinedConfidence = 0.54f;
  // Characters; shorter terms are not spotted.
  int64_t minTermLength = 3;

  CustomVocabularyContext() = default;
  CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore, float minSimilarity,
                          float minCombinedConfidence, int64_t minTermLength);

  // A JSON vocabulary file; terms are sanitised and their warnings logged.
  static CustomVocabularyContext load(const std::filesystem::path& file);
  // A text vocabulary file: one term per line, "term: alias, alias", "#" comments; a leading
  // byte-order mark is dropped.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);

  struct WithCtcModels;
  // Downloads (when missing) and loads the CTC models of the variant, reads the text vocabulary
  // file and gives every term its CTC token ids.
  static WithCtcModels loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant);

  // The sanitised text and its warnings, in check order.
  struct Sanitized {
    std::string sanitized;
    std::vector<std::string> warnings;
  };
  static Sanitized sanitizeVocabularyTerm(const std::string& text);
};

struct CustomVocabularyContext::WithCtcModels {
  CustomVocabularyContext vocab;
  CtcModels models;
};

}  // namespace vornic
