/*
 * Turns the per-frame class scores of a CTC model into text in two steps: each frame is reduced to
 * its best class and the run collapsed to token ids, then the ids are joined into a string through
 * the vocabulary. The functions keep no state, so the third is simply the first two chained.
 */
#include "vornic/asr/additional/ctc_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vornic/asr/parakeet/piece_vocabulary.h"
#include "vornic/asr/parakeet/asr_types.h"

namespace vornic {

std::vector<int> greedyCtcTokenIds(const MultiArray& logits, int blankId) {
  if (!logits || logits.shape().size() < 3) {
    throw ASRError::processingFailed("CTC logits must have three dimensions [1, T, V], got " +
                                     (logits ? logits.describeShape() : std::string("none")));
  }
  const int64_t frames = logits.shape()[1];
  const int64_t classes = logits.shape()[2];
  // Trailing dimensions past the third are folded into the class axis's stride.
  const int64_t frameStride = logits.count() / std::max<int64_t>(1, logits.shape()[0]) / std::max<int64_t>(1, frames);
  // Contiguous Float32 data is read through a raw pointer; other layouts and types go through
  // floatAt with the same flat index.
  const bool direct = logits.dataType() == MultiArrayDataType::Float32 && logits.isContiguous();
  const float* values = direct ? logits.data<float>() : nullptr;

  std::vector<int> ids;
  bool seen = false;
  int previous = 0;
  for (int64_t t = 0; t < frames; ++t) {
    float best = -std::numeric_limits<float>::infinity();
    int chosen = 0;
    const int64_t base = t * frameStride;
    for (int64_t j = 0; j < classes; ++j) {
      const float v = direct ? values[base + j] : logits.floatAt(base + j);
      // A NaN never wins a comparison: the frame would silently read as class 0.
      if (!std::isfinite(v) && !(v == -std::numeric_limits<float>::infinity()))
        throw ASRError::processingFailed("CTC logits hold a value that is not finite at frame " + std::to_string(t));
      if (v > best) {
        best = v;
        chosen = static_cast<int>(j);
      }
    }
    // The previous class is updated on blanks too, so a blank between two equal classes keeps
    // both. With blank 0, the frame winners 5 5 0 5 7 give 5 5 7: the second 5 is a repeat, the
    // one after the blank is not.
    if (chosen != blankId && !(seen && chosen == previous)) ids.push_back(chosen);
    previous = chosen;
    seen = true;
  }
  return ids;
}

std::string ctcTokensToText(const std::vector<int>& ids, const AsrVocabulary& vocabulary) {
  return piecesToText(ids, vocabulary, {.trim = CharacterSets::Set::unicodeWhiteSpace});
}

std::string greedyCtcDecode(const MultiArray& logits, const AsrVocabulary& vocabulary, int blankId) {
  return ctcTokensToText(greedyCtcTokenIds(logits, blankId), vocabulary);
}

}  // namespace vornic
