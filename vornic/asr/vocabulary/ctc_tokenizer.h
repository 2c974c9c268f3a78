#pragma once
// The CTC model's tokenizer, found in a CTC model folder (default: the 110M model's cache folder).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vornic/asr/vocabulary/bpe_tokenizer.h"
#include "vornic/core/error.h"

namespace vornic {

class CtcTokenizer {
 public:
  class Error : public vornic::Error {
   public:
    enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
    static Error tokenizerNotFound(const std::filesystem::path& folder) {
      return {Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string()};
    }
    static Error missingFile(const std::string& name, const std::filesystem::path& folder) {
      return {Kind::missingFile, "Missing required file '" + name + "' in " + folder.string()};
    }
    static Error initializationFailed(const std::string& underlyingDescription) {
      return {Kind::initializationFailed, "Failed to initialize HuggingFace tokenizer: " + underlyingDescription};
    }
    static Error applicationSupportNotFound() {
      return {Kind::applicationSupportNotFound, "Application Support directory not found"};
    }
    Kind kind() const { return kind_; }

   private:
    Error(Kind kind, std::string description) : vornic::Error(std::move(description)), kind_(kind) {}
    Kind kind_;
  };

  // Fails with tokenizerNotFound when the folder has no "tokenizer.json"; any failure to read it
  // becomes initializationFailed.
  static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& modelFolder);
  // From the 110M model's cache folder.
  static std::shared_ptr<const CtcTokenizer> load();
  // The 110M model's default cache folder (neither created nor checked).
  static std::filesystem::path getCtcModelDirectory();

  std::vector<int> encode(const std::string& text) const { return bpe_->encode(text); }
  const BpeTokenizer& bpeTokenizer() const { return *bpe_; }

  explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpe) : bpe_(std::move(bpe)) {}

 private:
  std::shared_ptr<const BpeTokenizer> bpe_;
};

}  // namespace vornic
