#pragma once
// The short-form recognisers' two trims over the shared piece decoder.
#include <string>
#include <vector>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/parakeet/piece_vocabulary.h"

namespace vornic::detail {

enum class Trim {
  spaces,               // space separators and tabs
  spacesAndLineBreaks,  // all Unicode white space: also line feeds, carriage returns, NEL, U+2028, U+2029
};

// The pieces of the ids joined in order (ids without a piece and `skipId` left out), every
// U+2581 turned into a space, then trimmed at both ends.
inline std::string piecesToText(const std::vector<int>& ids, const AsrVocabulary& vocabulary, Trim trim,
                                int skipId = -1) {
  const auto set =
      trim == Trim::spaces ? CharacterSets::Set::spaceSeparatorOrTab : CharacterSets::Set::unicodeWhiteSpace;
  return vornic::piecesToText(ids, vocabulary, {.trim = set, .skipId = skipId});
}

}  // namespace vornic::detail
