#pragma once
// A word unigram and bigram language model read from an ARPA back-off file (natural logarithms
// in memory, base 10 in the file). Longer n-grams are read past.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "vornic/core/error.h"

namespace vornic {

class ARPAError : public Error {
 public:
  enum class Kind { cannotOpen };
  static ARPAError cannotOpen(const std::string& path) { return ARPAError("Cannot open ARPA file: " + path); }
  Kind kind() const { return Kind::cannotOpen; }

 private:
  using Error::Error;
};

struct ARPALanguageModel {
  struct Entry {
    float logProb = 0;  // natural log
    float backoff = 0;  // natural log; 0 when the file gives none
    bool operator==(const Entry&) const = default;
  };

  static constexpr float unkLogProb = -23.026f;
  static float log10ToNat();

  std::unordered_map<std::string, Entry> unigrams;
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

  // Reads the file in 64 KiB pieces. A data line whose first field is not a number, or a line
  // that is not UTF-8 text, is skipped with a warning naming it.
  static ARPALanguageModel load(const std::filesystem::path& file);

  // log P(word | prev) with back-off to the unigram.
  float score(const std::string& word, const std::optional<std::string>& prev = std::nullopt) const;
};

}  // namespace vornic
