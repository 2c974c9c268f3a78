/*
 * Decodes CTC log-probabilities into text in two ways. The greedy decoders take the best id of
 * each frame and collapse repeats; the beam search keeps several prefixes, summing the probability
 * of the alignments that lead to each and optionally adding a word score from the language model.
 * Array input is first turned into a table of frames by tableOf. Both routes end with a list of
 * token ids without blanks, which decodeCtcTokenIds turns into text.
 */
#include "vornic/asr/vocabulary/ctc_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace vornic {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kMark = kPieceWordMark;

bool startsWithMark(const std::string& piece) { return piece.rfind(kMark, 0) == 0; }

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The frames of a [1, frames, pieces] array, read from its logical order.
CtcLogProbTable tableOf(const MultiArray& array) {
  // Missing arrays, fewer than three dimensions and empty sizes give an empty table, which the
  // decoders treat as no frames.
  if (!array || array.shape().size() < 3) return {};
  const int64_t frames = array.shape()[1];
  const int64_t pieces = array.shape()[2];
  if (frames <= 0 || pieces <= 0) return {};
  const std::vector<float> values = array.toFloatVector();
  CtcLogProbTable table(static_cast<size_t>(frames));
  // Frame t occupies values t * pieces up to (t + 1) * pieces, so entries past the first item of
  // the leading dimension are not read.
  for (int64_t t = 0; t < frames; ++t)
    table[static_cast<size_t>(t)].assign(values.begin() + t * pieces, values.begin() + (t + 1) * pieces);
  return table;
}

}  // namespace

CtcBeam::CtcBeam(std::vector<int> prefix_, float pBlank_, float pNonBlank_, float lmScore_,
                 std::vector<std::string> wordPieces_, std::optional<std::string> prevWord_)
    : prefix(std::move(prefix_)),
      pBlank(pBlank_),
      pNonBlank(pNonBlank_),
      lmScore(lmScore_),
      wordPieces(std::move(wordPieces_)),
      prevWord(std::move(prevWord_)) {}

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

std::optional<int> CtcBeam::lastToken() const {
  if (prefix.empty()) return std::nullopt;
  return prefix.back();
}

float logAddExp(float a, float b) {
  // These returns also keep two infinities from being subtracted below, which would give NaN.
  if (a == kMinusInfinity) return b;
  if (b == kMinusInfinity) return a;
  const float m = a > b ? a : b;
  // Factoring out the larger term avoids underflow: for a = b = -200, exp(-200) is 0 in a float,
  // but this gives -200 + log 2, about -199.31.
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary) {
  return piecesToText(ids, vocabulary);
}

std::string ctcGreedyDecode(const CtcLogProbTable& logProbs, const CtcVocabulary& vocabulary, int blankId) {
  std::vector<int> ids;
  int previous = -1;
  for (const auto& frame : logProbs) {
    if (frame.empty()) continue;
    const int best = static_cast<int>(std::max_element(frame.begin(), frame.end()) - frame.begin());
    if (best != blankId && best != previous) ids.push_back(best);
    // Updated on blanks too, which is what separates real repeats: with blank 0, the best ids 5 5
    // 0 5 decode to 5 5. On a tie max_element takes the lowest id.
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const MultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId) {
  std::vector<int> ids;
  int previous = -1;
  for (const auto& frame : tableOf(logProbs)) {
    // A frame of -inf or NaN values gives index 0.
    int best = 0;
    float bestValue = kMinusInfinity;
    for (size_t v = 0; v < frame.size(); ++v) {
      // NaN compares false and is passed over; the strict test leaves ties with the lowest id.
      if (frame[v] > bestValue) {
        bestValue = frame[v];
        best = static_cast<int>(v);
      }
    }
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcBeamSearch(const CtcLogProbTable& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
  if (logProbs.empty() || logProbs.front().empty()) return "";
  const int pieces = static_cast<int>(logProbs.front().size());
  // Negative widths become 0 before the casts to size_t, where they would turn into huge counts. A
  // width of 0 keeps no hypothesis and yields an empty string.
  beamWidth = std::max(0, beamWidth);
  tokenCandidates = std::max(0, tokenCandidates);

  // Ordered by prefix, which decides between hypotheses of exactly equal score.
  using Beams = std::map<std::vector<int>, CtcBeam>;
  Beams beams;
  // The empty prefix starts with probability 1 (log 0) as if it ended in a blank, so a first token
  // extends it at full weight.
  beams.emplace(std::vector<int>{}, CtcBeam({}, 0.0f, kMinusInfinity, 0.0f, {}));

  std::vector<int> candidates;
  for (const auto& frame : logProbs) {
    // Frames shorter than the first read as -inf beyond their end.
    auto at = [&](int id) {
      const float v = id >= 0 && static_cast<size_t>(id) < frame.size() ? frame[static_cast<size_t>(id)] : kMinusInfinity;
      // Reading NaN as -inf keeps the sort comparison below a consistent ordering.
      return std::isnan(v) ? kMinusInfinity : v;
    };
    const float blank = at(blankId);
    candidates.clear();
    // The blank is left out because it extends no prefix; addBlank handles it separately for each
    // beam.
    for (int id = 0; id < pieces; ++id)
      if (id != blankId) candidates.push_back(id);
    const size_t k = std::min(static_cast<size_t>(tokenCandidates), candidates.size());
    // Puts just the k best in order, with equal scores going to the lower id so the result is
    // repeatable.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(),
                      [&](int a, int b) { return at(a) > at(b) || (at(a) == at(b) && a < b); });

    Beams next;
    // Different alignments can reach the same prefix in one frame, and their probabilities are
    // summed. The language model fields depend on the prefix alone, so those stored by the first
    // arrival hold for the later ones.
    auto addBlank = [&](const std::vector<int>& prefix, const CtcBeam& from, float p) {
      auto it = next.find(prefix);
      if (it == next.end())
        next.emplace(prefix, CtcBeam(prefix, p, kMinusInfinity, from.lmScore, from.wordPieces, from.prevWord));
      else
        it->second.pBlank = logAddExp(it->second.pBlank, p);
    };
    auto addNonBlank = [&](const std::vector<int>& prefix, float p, float lmScore, const std::vector<std::string>& pieces_,
                           const std::optional<std::string>& prevWord) {
      auto it = next.find(prefix);
      if (it == next.end())
        next.emplace(prefix, CtcBeam(prefix, kMinusInfinity, p, lmScore, pieces_, prevWord));
      else
        it->second.pNonBlank = logAddExp(it->second.pNonBlank, p);
    };

    for (const auto& [prefix, beam] : beams) {
      const float all = logAddExp(beam.pBlank, beam.pNonBlank);
      addBlank(prefix, beam, blank + all);
      for (size_t c = 0; c < k; ++c) {
        const int id = candidates[c];
        const float p = at(id);
        const auto found = vocabulary.find(id);
        const std::string piece = found == vocabulary.end() ? std::string() : found->second;

        float delta = 0;
        std::vector<std::string> wordPieces = beam.wordPieces;
        std::optional<std::string> prevWord = beam.prevWord;
        if (lm) {
          // A marked piece starts a new word and so completes the one before it. After "▁he" and
          // "llo", the piece "▁w" scores "hello" against the word before it, makes "hello" the
          // previous word and leaves "w" as the word being built. A bare mark leaves no pieces, so
          // a second mark after it scores nothing.
          if (startsWithMark(piece)) {
            const std::string word = joined(beam.wordPieces);
            if (!word.empty()) {
              delta = wordBonus + lmWeight * lm->score(word, beam.prevWord);
              prevWord = word;
            }
            const std::string rest = piece.substr(kMark.size());
            wordPieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
          } else {
            wordPieces.push_back(piece);
          }
        }

        std::vector<int> extended = prefix;
        extended.push_back(id);
        // For prefix {5} and token 5, the alignments ending in 5 stay at {5}, while those ending
        // in a blank grow to {5, 5}. Using the sum for both would count each alignment twice. The
        // prefix that stays gains no token, so its language model score is carried over unchanged.
        if (!prefix.empty() && prefix.back() == id) {
          // A repeat without a blank between stays one token; after a blank it is a new one.
          auto it = next.find(prefix);
          if (it == next.end())
            next.emplace(prefix, CtcBeam(prefix, kMinusInfinity, beam.pNonBlank + p, beam.lmScore, beam.wordPieces,
                                         beam.prevWord));
          else
            it->second.pNonBlank = logAddExp(it->second.pNonBlank, beam.pNonBlank + p);
          addNonBlank(extended, beam.pBlank + p, beam.lmScore + delta, wordPieces, prevWord);
        } else {
          addNonBlank(extended, all + p, beam.lmScore + delta, wordPieces, prevWord);
        }
      }
    }

    std::vector<const CtcBeam*> ranked;
    ranked.reserve(next.size());
    for (const auto& [prefix, beam] : next) ranked.push_back(&beam);
    // The pointers were collected in prefix order and the sort is stable, so equal totals keep
    // that order and the cut at beamWidth is deterministic.
    std::stable_sort(ranked.begin(), ranked.end(), [](const CtcBeam* a, const CtcBeam* b) { return a->total() > b->total(); });
    Beams kept;
    for (size_t i = 0; i < std::min(static_cast<size_t>(beamWidth), ranked.size()); ++i)
      kept.emplace(ranked[i]->prefix, *ranked[i]);
    // The kept beams are copies, since ranked points into next, which is destroyed at the end of
    // this frame.
    beams = std::move(kept);
  }

  // The last word has no marked piece after it to complete it, so it is scored here. This happens
  // after the final pruning and can still change which of the remaining beams wins.
  if (lm) {
    for (auto& [prefix, beam] : beams) {
      const std::string word = joined(beam.wordPieces);
      if (!word.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
    }
  }
  const CtcBeam* best = nullptr;
  // The strict comparison leaves a tie with the smaller prefix, and best stays null only when no
  // beam was kept.
  for (const auto& [prefix, beam] : beams)
    if (!best || beam.total() > best->total()) best = &beam;
  return best ? decodeCtcTokenIds(best->prefix, vocabulary) : "";
}

std::string ctcBeamSearch(const MultiArray& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
  // An unusable array arrives as an empty table, for which the search returns an empty string.
  return ctcBeamSearch(tableOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace vornic
