#pragma once
// What the speech text front-end hands to synthesis: the words to speak and the
// pronunciations forced on single words of them.
#include <string>
#include <vector>

namespace vornic {

// A forced pronunciation for one word of a preprocessed text.
struct TtsPhoneticOverride {
  // Position of the word in the preprocessed text, counted from 0.
  int wordIndex = 0;
  // The phoneme string cut into tokens at white space.
  std::vector<std::string> tokens;
  // The phoneme string cut into single Unicode scalars.
  std::vector<std::string> scalarTokens;
  // The phoneme string as written.
  std::string raw;
  // The word the pronunciation belongs to.
  std::string word;

  bool operator==(const TtsPhoneticOverride&) const = default;
};

struct TtsPreprocessingResult {
  std::string text;
  // Ascending wordIndex.
  std::vector<TtsPhoneticOverride> phoneticOverrides;

  bool operator==(const TtsPreprocessingResult&) const = default;
};

}  // namespace vornic
