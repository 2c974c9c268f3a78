#pragma once
// Byte-pair-encoding tokenizer read from a model folder's "tokenizer.json": turns any text into
// the token ids of the CTC model.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vornic/core/error.h"

namespace vornic {

class BpeTokenizer {
 public:
  class Error : public vornic::Error {
   public:
    enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
    static Error fileNotFound(const std::filesystem::path& file) {
      return {Kind::fileNotFound, "tokenizer.json not found at " + file.string()};
    }
    static Error invalidJSON(const std::string& message) { return {Kind::invalidJSON, "Invalid JSON: " + message}; }
    static Error missingField(const std::string& name) {
      return {Kind::missingField, "Missing required field: " + name};
    }
    static Error unsupportedTokenizerType(const std::string& type) {
      return {Kind::unsupportedTokenizerType, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported."};
    }
    Kind kind() const { return kind_; }

   private:
    Error(Kind kind, std::string description) : vornic::Error(std::move(description)), kind_(kind) {}
    Kind kind_;
  };

  // Reads folder/"tokenizer.json". Read and JSON syntax errors are passed on as they are.
  static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);
  // Same, from the document's text (for callers that hold it in memory).
  static std::shared_ptr<const BpeTokenizer> fromJSON(const std::string& json);

  // Never empty. No special pieces are ever added: the flag changes nothing.
  std::vector<int> encode(const std::string& text, bool addSpecialTokens = false) const;

  const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
  const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
  const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

 private:
  BpeTokenizer() = default;
  int rankOf(const std::string& left, const std::string& right, std::string& scratch) const;
  int idOf(const std::string& piece) const;

  std::unordered_map<std::string, int> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::unordered_map<std::string, int> addedTokens_;
  // Pair key -> lowest rank among the kept rules.
  std::unordered_map<std::string, int> ranks_;
};

}  // namespace vornic
