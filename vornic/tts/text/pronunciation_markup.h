#pragma once
// Inline pronunciation markup «[word](/phonemes/)»: the word is spoken with the phonemes
// given, and the override lands on that word of the final text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornic/tts/text/tts_preprocessing_result.h"

namespace vornic::PronunciationMarkup {

struct Replacement {
  std::string text;
  std::vector<TtsPhoneticOverride> overrides;  // text order, ascending wordIndex
};

// Replaces each markup span by its word and records an override for it.
Replacement processPhoneticReplacement(std::string_view text);

// (tokens, scalarTokens): tokens are the pieces between runs of white space when there are
// two or more, else the whole trimmed string; scalarTokens one per Unicode scalar.
std::pair<std::vector<std::string>, std::vector<std::string>> tokenizePhonemeString(std::string_view phonemes);

// Two-way merge of lists in ascending wordIndex; on equal wordIndex SSML comes first.
std::vector<TtsPhoneticOverride> mergePhoneticOverrides(const std::vector<TtsPhoneticOverride>& ssmlOverrides,
                                                        const std::vector<TtsPhoneticOverride>& markdownOverrides);

}  // namespace vornic::PronunciationMarkup
