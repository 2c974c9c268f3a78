#pragma once
// Turns CTC log-probabilities into text: greedy decoding, and prefix beam search that can weigh
// whole words with a bigram language model.
#include <optional>
#include <string>
#include <vector>

#include "vornic/asr/vocabulary/arpa_language_model.h"
#include "vornic/asr/vocabulary/ctc_dp_algorithm.h"
#include "vornic/asr/vocabulary/ctc_models.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

// One hypothesis of the beam search.
struct CtcBeam {
  std::vector<int> prefix;  // repeats collapsed, no blanks
  float pBlank = 0;         // log P of alignments ending in a blank
  float pNonBlank = 0;      // log P of alignments ending in the prefix's last token
  float lmScore = 0;
  std::vector<std::string> wordPieces;  // of the word being built, without its boundary mark
  std::optional<std::string> prevWord;

  CtcBeam(std::vector<int> prefix, float pBlank, float pNonBlank, float lmScore, std::vector<std::string> wordPieces,
          std::optional<std::string> prevWord = std::nullopt);

  float totalAcoustic() const;
  float total() const { return totalAcoustic() + lmScore; }
  std::optional<int> lastToken() const;
};

// log(e^a + e^b) in single precision; -inf on either side gives the other.
float logAddExp(float a, float b);

// Pieces joined, "▁" read as a space, spaces and tabs trimmed at both ends; unknown ids dropped.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary);

std::string ctcGreedyDecode(const CtcLogProbTable& logProbs, const CtcVocabulary& vocabulary, int blankId);
// A [1, frames, pieces] float array.
std::string ctcGreedyDecode(const MultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId);

// Keeps beamWidth hypotheses, tries the tokenCandidates best pieces of each frame, and with a
// language model adds wordBonus + lmWeight x log P(word | previous word) as each word completes.
std::string ctcBeamSearch(const CtcLogProbTable& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);
std::string ctcBeamSearch(const MultiArray& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates);

}  // namespace vornic
