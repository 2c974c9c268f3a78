#pragma once
// A user's pronunciation dictionary: words mapped to the voice's phoneme tokens, with
// lookups forgiving about letter case, apostrophe variants and punctuation.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornic/tts/text/apostrophes.h"

namespace vornic {

class TtsCustomLexicon {
 public:
  using Entries = std::unordered_map<std::string, std::vector<std::string>>;

  // The six apostrophe characters that lookups treat as one: ' ’ ʼ ‛ ‵ ′.
  static constexpr const std::array<char32_t, 6>& apostropheCharacters = text::apostropheScalars;

  TtsCustomLexicon() = default;
  explicit TtsCustomLexicon(Entries entries);

  // One entry per line: word = phonemes; blank lines and lines starting with "#" are
  // skipped. Throws TTSError::processingFailed naming the first bad line.
  static TtsCustomLexicon parse(std::string_view text);
  // Reads a UTF-8 file and parses it. Throws std::filesystem::filesystem_error when the
  // file cannot be read or is not UTF-8, TTSError for format errors.
  static TtsCustomLexicon load(const std::filesystem::path& from);
  static const TtsCustomLexicon& empty();

  // The tokens for a word: as written, else lower-cased, else by its lookup form.
  std::optional<std::vector<std::string>> phonemes(std::string_view word) const;
  // This lexicon's entries plus the other's; on an equal word the other's entry wins.
  TtsCustomLexicon merged(const TtsCustomLexicon& other) const;

  bool isEmpty() const { return entries_.empty(); }
  std::size_t count() const { return entries_.size(); }
  const Entries& entries() const { return entries_; }
  const Entries& lowercaseEntries() const { return lowercaseEntries_; }

  // Lower-cased; apostrophe variants become U+0027; only letters, marks, decimal digits
  // and apostrophes are kept. May be empty.
  static std::string normalizeForLookup(std::string_view word);
  // A phoneme text as tokens: one per character, each run of white space one " ".
  static std::vector<std::string> parsePhonemes(std::string_view phonemes);

 private:
  Entries entries_;
  Entries lowercaseEntries_;
  Entries normalizedEntries_;
};

}  // namespace vornic
