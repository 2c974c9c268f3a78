#pragma once
// Greedy CTC decoding of a logits array into vocabulary text.
#include <string>
#include <vector>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

// Token ids of logits read as [1, T, V] (batch entry 0): the arg max of each frame (lowest
// index on ties, a NaN never wins, class 0 when nothing wins), blanks dropped, a class repeated
// on consecutive frames kept once. Throws ASRError::processingFailed for fewer than three
// dimensions.
std::vector<int> greedyCtcTokenIds(const MultiArray& logits, int blankId);

// The pieces of the ids joined (ids without a piece skipped), U+2581 turned into a space, white
// space and line breaks trimmed at both ends.
std::string ctcTokensToText(const std::vector<int>& ids, const AsrVocabulary& vocabulary);

// Both steps.
std::string greedyCtcDecode(const MultiArray& logits, const AsrVocabulary& vocabulary, int blankId);

}  // namespace vornic
