#pragma once
// Turning decoded vocabulary pieces into text.
#include <string>
#include <vector>

#include "vornic/asr/parakeet/asr_models.h"

namespace vornic::detail {

enum class Trim {
  spaces,                // space separators and tabs
  spacesAndLineBreaks,   // also line feeds, carriage returns, NEL, U+2028 and U+2029
};

// The pieces of the ids joined in order (ids without a piece and `skipId` left out), every
// U+2581 turned into a space, then trimmed at both ends.
std::string piecesToText(const std::vector<int>& ids, const AsrVocabulary& vocabulary, Trim trim, int skipId = -1);

}  // namespace vornic::detail
