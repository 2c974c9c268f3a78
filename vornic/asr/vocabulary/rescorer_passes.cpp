/*
 * Finds stretches of recognised words that resemble a vocabulary term and puts the term in their
 * place when the CTC log probabilities favour it. ctcTokenRescore picks between two passes: one
 * walks the terms and tries the transcript's spans against them, the other walks the words and
 * looks up candidate terms for them. Both passes group the token timings into words held in a
 * CallState, filter by text similarity, and then let evaluateCTCMatch decide. Accepted matches
 * gather in pending, where they may overlap. finalizeReplacements settles the overlaps and
 * rebuilds the text, so it has to run last.
 */
#include <algorithm>
#include <cmath>

#include "vornic/asr/vocabulary/context_biasing_constants.h"
#include "vornic/asr/vocabulary/rescorer_prepared.h"
#include "vornic/asr/vocabulary/vocabulary_rescorer.h"
#include "vornic/asr/vocabulary/vocabulary_text.h"

namespace vornic {

namespace {

namespace C = ContextBiasingConstants;

// A hair below the threshold: bounds are compared in float like the similarities themselves.
constexpr float kBoundSlack = 1e-5f;

// Least similarity for a span of two or more words, even if the caller's floor is lower: with
// minSimilarity 0.5 such a span needs 0.55, with 0.7 it needs 0.7.
constexpr float kMultiWordFloor = 0.55f;

// ctcTokenIds take precedence over tokenIds as soon as they are set. An empty list gives null,
// which the passes read as "this term cannot be scored". The pointer refers into term and must not
// outlive it.
const std::vector<int>* termTokens(const CustomVocabularyTerm& term) {
  const std::vector<int>* tokens = term.ctcTokenIds ? &*term.ctcTokenIds : term.tokenIds ? &*term.tokenIds : nullptr;
  return tokens && !tokens->empty() ? tokens : nullptr;
}

// Square root of the shorter length over the longer, so that glued words much shorter or longer
// than the term lose similarity: 6 against 9 characters gives about 0.82. Two empty keys give 1,
// which avoids a division by zero.
float lengthFactor(const SimilarityKey& a, const SimilarityKey& b) {
  const int hi = std::max(a.length, b.length);
  if (hi == 0) return 1.0f;
  return std::sqrt(static_cast<float>(std::min(a.length, b.length)) / static_cast<float>(hi));
}

// from + count must not exceed words.size(), because the elements are indexed without a check.
std::string joinRange(const std::vector<std::string>& words, size_t from, size_t count, const char* separator) {
  std::string out;
  for (size_t k = 0; k < count; ++k) {
    if (k) out += separator;
    out += words[from + k];
  }
  return out;
}

// The set is in lower case, so w has to be normalised first or "The" would not be found.
bool isStopword(const std::string& w) { return VocabularyRescorer::stopwords().count(w) > 0; }

}  // namespace

// The per-call view of the transcript both passes share.
struct VocabularyRescorer::CallState {
  std::vector<WordTiming> words;
  std::vector<std::string> texts;       // the words as recognised
  std::vector<std::string> normalized;  // normalizeForSimilarity of each word
  std::vector<SimilarityKey> keys;      // of normalized
  // Starts as a copy of words and takes the replacements, while words keeps the recognised
  // timings.
  std::vector<WordTiming> modifiedWords;
  // Indices into words that an applied replacement has already claimed.
  std::unordered_set<int> replacedIndices;
  std::vector<RescoringResult> replacements;
  // Matches that won the CTC comparison but are not yet checked against each other for overlap.
  std::vector<PendingReplacement> pending;

  // words is declared before modifiedWords and so is initialised first; the copy is taken from the
  // filled member, not from the moved-from argument. The loop adds one entry per word to the other
  // vectors, so one index serves them all.
  explicit CallState(std::vector<WordTiming> w) : words(std::move(w)), modifiedWords(words) {
    for (const auto& word : words) {
      texts.push_back(word.word);
      normalized.push_back(normalizeForSimilarity(word.word));
      keys.push_back(makeSimilarityKey(normalized.back()));
    }
  }
  int size() const { return static_cast<int>(words.size()); }
};

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbTable& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
  // Every candidate passes a NaN or minus-infinite floor: refuse it rather than replace freely.
  if (!std::isfinite(minSimilarity)) {
    logger_.warning("Vocabulary rescoring skipped: the similarity floor is not a finite number");
    return RescoreOutput{transcript, {}, false};
  }
  // The flag alone decides, not whether a tree exists: with the flag set and no tree, the
  // word-centric pass still runs and findCandidateTermsForWord scans the terms one by one.
  if (useBKTree_)
    return rescoreWithConstrainedCTCWordCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity);
  return rescoreWithConstrainedCTCTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds,
                                              minSimilarity);
}

// Multi-word forms of a term are compared with spaced spans, one-word forms with a word alone or
// glued to its next one or two. Upper bounds come first, so exact distances are worked out just
// for pairs that might pass, and the CTC comparison for those that did.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbTable& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  std::vector<WordTiming> words = buildWordTimings(tokenTimings);
  // With no words or no frames there is nothing to compare, so the caller gets its own transcript
  // back, not one rebuilt from tokens.
  if (words.empty() || logProbs.empty()) return {transcript, {}, false};
  CallState state(std::move(words));
  const int n = state.size();
  const auto& vocabularySet = prepared_->vocabularySet;

  // Spans of 2 to 4 words, as phrases and normalised, shared by every term.
  constexpr int kMaxSpan = 4;
  // The outer index is the span length itself, so slots 0 and 1 stay empty; the inner index is the
  // first word. With 5 words, length 2 has entries 0 to 3 and length 4 has entries 0 and 1.
  std::vector<std::vector<std::string>> spanPhrase(kMaxSpan + 1), spanNormalized(kMaxSpan + 1);
  std::vector<std::vector<SimilarityKey>> spanKey(kMaxSpan + 1);
  for (int length = 2; length <= std::min(kMaxSpan, n); ++length) {
    for (int s = 0; s + length <= n; ++s) {
      spanPhrase[length].push_back(joinRange(state.texts, static_cast<size_t>(s), static_cast<size_t>(length), " "));
      spanNormalized[length].push_back(normalizeForSimilarity(spanPhrase[length].back()));
      spanKey[length].push_back(makeSimilarityKey(spanNormalized[length].back()));
    }
  }
  // Neighbours glued without a space, for words split by the recogniser.
  std::vector<SimilarityKey> join2(static_cast<size_t>(n)), join3(static_cast<size_t>(n));
  // The last slot of join2 and the last two of join3 keep an empty key; hasNext and hasThird below
  // stop them from being read.
  for (int i = 0; i + 1 < n; ++i) join2[i] = makeSimilarityKey(state.normalized[i] + state.normalized[i + 1]);
  for (int i = 0; i + 2 < n; ++i)
    join3[i] = makeSimilarityKey(state.normalized[i] + state.normalized[i + 1] + state.normalized[i + 2]);

  // Scores one run of neighbouring words against the term and queues it if the term wins. Nothing
  // is replaced yet, so spans queued here may overlap, even for the same term.
  auto propose = [&](const CustomVocabularyTerm& term, const std::vector<int>& tokens, std::string phrase,
                     float similarity, int start, int length) {
    CTCMatchCandidate candidate;
    candidate.originalPhrase = std::move(phrase);
    candidate.vocabTerm = term.text;
    candidate.vocabTokens = tokens;
    candidate.similarity = similarity;
    candidate.spanLength = length;
    for (int k = 0; k < length; ++k) candidate.spanIndices.push_back(start + k);
    candidate.spanStartTime = state.words[static_cast<size_t>(start)].startTime;
    candidate.spanEndTime = state.words[static_cast<size_t>(start + length - 1)].endTime;
    CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    if (result.shouldReplace) state.pending.push_back({std::move(candidate), std::move(result), similarity});
  };

  // prepared_->terms has the same order and length as vocabulary_.terms, so t indexes both.
  for (size_t t = 0; t < vocabulary_.terms.size(); ++t) {
    const CustomVocabularyTerm& term = vocabulary_.terms[t];
    const PreparedTerm& p = prepared_->terms[t];
    if (p.textLength < vocabulary_.minTermLength) continue;
    const std::vector<int>* tokens = termTokens(term);
    if (!tokens || p.forms.empty()) continue;

    if (!p.multi.empty()) {
      int lo = kMaxSpan + 1, hi = 0;
      // Spans run from the shortest form's word count to one more than the longest's, in case the
      // recogniser split a word. Forms of 2 and 3 words try spans of 2 to 4; a lone form of 5
      // words gives lo 5 and hi 4, and is skipped.
      for (int f : p.multi) {
        lo = std::min(lo, p.forms[static_cast<size_t>(f)].wordCount);
        hi = std::max(hi, p.forms[static_cast<size_t>(f)].wordCount);
      }
      hi = std::min(hi + 1, kMaxSpan);
      if (lo > hi) continue;  // every multi-word form is longer than any span tried
      const float threshold = std::max(minSimilarity, kMultiWordFloor);
      for (int length = lo; length <= hi && length <= n; ++length) {
        for (int s = 0; s + length <= n; ++s) {
          const std::string& np = spanNormalized[length][static_cast<size_t>(s)];
          if (np.empty()) continue;
          const SimilarityKey& key = spanKey[length][static_cast<size_t>(s)];
          float bound = 0;
          for (int f : p.multi) bound = std::max(bound, similarityUpperBound(key, p.formKeys[static_cast<size_t>(f)]));
          // The bound is the best any form could do, so falling short of the threshold rules out
          // the whole span without an exact distance.
          if (bound + kBoundSlack < threshold) continue;
          float best = -1;
          for (int f : p.multi) best = std::max(best, keySimilarity(key, p.formKeys[static_cast<size_t>(f)]));
          // The span already reads as the term, so there is nothing to correct.
          if (np == p.normalizedText) continue;
          // A span that is a form of some other term is left alone. One of this term's own aliases
          // goes on, so that it can be rewritten to the term's text.
          if (vocabularySet.count(np) && !p.own.count(np)) continue;
          if (best < threshold) continue;
          propose(term, *tokens, spanPhrase[length][static_cast<size_t>(s)], best, s, length);
        }
      }
    }

    // A term can have both kinds of form, for example a two-word text with a one-word alias, and
    // then goes through both halves.
    if (p.single.empty()) continue;
    for (int i = 0; i < n; ++i) {
      const std::string& w = state.normalized[static_cast<size_t>(i)];
      if (w.empty() || w == p.normalizedText) continue;
      if (vocabularySet.count(w) && !p.own.count(w)) continue;
      // hasThird builds on hasNext, so a join never reaches over a word whose normalised form is
      // empty, such as a lone punctuation mark.
      const bool hasNext = i + 1 < n && !state.normalized[static_cast<size_t>(i + 1)].empty();
      const bool hasThird = hasNext && i + 2 < n && !state.normalized[static_cast<size_t>(i + 2)].empty();

      // Nothing here can reach the lowest threshold: skip the exact distances.
      float bound = 0;
      for (int f : p.single) {
        const SimilarityKey& form = p.formKeys[static_cast<size_t>(f)];
        bound = std::max(bound, similarityUpperBound(state.keys[static_cast<size_t>(i)], form));
        if (hasNext) bound = std::max(bound, similarityUpperBound(join2[static_cast<size_t>(i)], form));
        if (hasThird) bound = std::max(bound, similarityUpperBound(join3[static_cast<size_t>(i)], form));
      }
      // minSimilarity is the right limit here because the rules further down can raise the
      // threshold but not lower it.
      if (bound + kBoundSlack < minSimilarity) continue;

      float best = -1;
      int length = 1;
      for (int f : p.single)
        best = std::max(best, keySimilarity(state.keys[static_cast<size_t>(i)], p.formKeys[static_cast<size_t>(f)]));
      // If a follower alone is already at 0.9 or closer to a form, the join is not tried:
      // replacing the joined span would also swallow the word before it.
      auto strongAlone = [&](int index) {
        for (int f : p.single)
          if (keySimilarity(state.keys[static_cast<size_t>(index)], p.formKeys[static_cast<size_t>(f)]) >= 0.9f)
            return true;
        return false;
      };
      // Joins are tried for terms of at least 4 characters. For "kubernetes" and the words "kuber"
      // "netes", the first word alone shares 5 of 10 characters while the join is equal to the
      // term, so best becomes 1 and length 2.
      if (hasNext && p.textLength >= 4 && !strongAlone(i + 1)) {
        for (int f : p.single) {
          const float s = keySimilarity(join2[static_cast<size_t>(i)], p.formKeys[static_cast<size_t>(f)]);
          // Strictly greater, so a tie keeps the shorter span and leaves the next word untouched.
          if (s > best) {
            best = s;
            length = 2;
          }
        }
      }
      // Three words need a term of at least 8 characters, and neither follower may be a strong
      // match alone.
      if (hasThird && p.textLength >= 8 && !strongAlone(i + 1) && !strongAlone(i + 2)) {
        for (int f : p.single) {
          const float s = keySimilarity(join3[static_cast<size_t>(i)], p.formKeys[static_cast<size_t>(f)]);
          if (s > best) {
            best = s;
            length = 3;
          }
        }
      }

      float threshold;
      if (length == 1) {
        // A stopword standing alone is not replaced, however close it is; inside a longer span it
        // merely raises the threshold.
        if (isStopword(w)) continue;
        threshold = checkLengthRatioRules(w, term.text, best, minSimilarity);
      } else {
        threshold = std::max(minSimilarity, kMultiWordFloor);
        for (int k = 0; k < length; ++k)
          if (isStopword(state.normalized[static_cast<size_t>(i + k)]))
            threshold = std::max(threshold, C::stopwordSpanSimilarity);
      }
      if (best < threshold) continue;
      // The phrase keeps the recognised spelling, since evaluateCTCMatch tokenises it and takes
      // the capitalisation from its first word.
      std::string phrase = length == 1 ? state.texts[static_cast<size_t>(i)]
                                       : joinRange(state.texts, static_cast<size_t>(i), static_cast<size_t>(length), " ");
      propose(term, *tokens, std::move(phrase), best, i, length);
    }
  }
  return finalizeReplacements(std::move(state.pending), state.modifiedWords, state.replacedIndices, state.replacements);
}

// Looks up candidate terms for a word and the words after it, then applies the same kind of
// filters as the term-centric pass. Several terms may be queued for one word; finalizeReplacements
// chooses among them.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbTable& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  std::vector<WordTiming> words = buildWordTimings(tokenTimings);
  if (words.empty() || logProbs.empty()) return {transcript, {}, false};
  CallState state(std::move(words));
  const int n = state.size();
  const auto& vocabularySet = prepared_->vocabularySet;

  for (int i = 0; i < n; ++i) {
    const std::string& word = state.normalized[static_cast<size_t>(i)];
    if (word.empty()) continue;
    std::vector<std::string> adjacent;
    // Stops at the first word with an empty normalised form, so the followers stay contiguous and
    // a match of spanLength words covers i to i + spanLength - 1. Three followers allow spans of
    // up to four words.
    for (int k = i + 1; k <= i + 3 && k < n && !state.normalized[static_cast<size_t>(k)].empty(); ++k)
      adjacent.push_back(state.normalized[static_cast<size_t>(k)]);

    for (const CandidateMatch& match : findCandidateTermsForWord(word, adjacent, minSimilarity)) {
      const CustomVocabularyTerm& term = match.term;
      // A match carries the term and not its index, so the length and the forms are worked out
      // again here instead of being read from prepared_.
      if (static_cast<int64_t>(vocabtext::characterCount(term.text)) < vocabulary_.minTermLength) continue;
      const std::vector<int>* tokens = termTokens(term);
      if (!tokens) continue;
      const int length = match.spanLength;
      const std::string phrase = length == 1 ? state.texts[static_cast<size_t>(i)]
                                             : joinRange(state.texts, static_cast<size_t>(i), static_cast<size_t>(length), " ");
      // Joined with spaces even if the match came from glued words, because the vocabulary set
      // holds multi-word forms with spaces.
      const std::string np = length == 1 ? word : joinRange(state.normalized, static_cast<size_t>(i), static_cast<size_t>(length), " ");
      if (np == normalizeForSimilarity(term.text)) continue;
      if (vocabularySet.count(np)) {
        bool own = false;
        for (const auto& form : buildNormalizedForms(term)) own = own || form.normalized == np;
        if (!own) continue;
      }
      float threshold = length >= 2 ? std::max(minSimilarity, kMultiWordFloor) : minSimilarity;
      if (length == 1) {
        threshold = checkLengthRatioRules(word, term.text, match.similarity, threshold);
        if (isStopword(word)) continue;
      } else {
        for (int k = 0; k < length; ++k)
          if (isStopword(state.normalized[static_cast<size_t>(i + k)]))
            threshold = std::max(threshold, C::stopwordSpanSimilarity);
      }
      // For glued spans the similarity already includes the length factor, so the threshold is
      // applied to the reduced value.
      if (match.similarity < threshold) continue;

      CTCMatchCandidate candidate;
      candidate.originalPhrase = phrase;
      candidate.vocabTerm = term.text;
      candidate.vocabTokens = *tokens;
      candidate.similarity = match.similarity;
      candidate.spanLength = length;
      for (int k = 0; k < length; ++k) candidate.spanIndices.push_back(i + k);
      candidate.spanStartTime = state.words[static_cast<size_t>(i)].startTime;
      candidate.spanEndTime = state.words[static_cast<size_t>(i + length - 1)].endTime;
      CTCMatchResult result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
      if (result.shouldReplace) state.pending.push_back({std::move(candidate), std::move(result), match.similarity});
    }
  }
  return finalizeReplacements(std::move(state.pending), state.modifiedWords, state.replacedIndices, state.replacements);
}

// Applies the queued matches greedily: the first to claim a word keeps it, and a later one
// touching that word is dropped whole. If word 3 alone and words 2 and 3 are both queued, the
// single word wins even when the pair is closer. The span indices must be valid for modifiedWords.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    std::vector<PendingReplacement> pendingReplacements, std::vector<WordTiming>& modifiedWords,
    std::unordered_set<int>& replacedIndices, std::vector<RescoringResult>& replacements) {
  // Single words first, then longer spans; among equals the closer match.
  std::stable_sort(pendingReplacements.begin(), pendingReplacements.end(),
                   [](const PendingReplacement& a, const PendingReplacement& b) {
                     if (a.candidate.spanLength != b.candidate.spanLength)
                       return a.candidate.spanLength < b.candidate.spanLength;
                     // Matches equal in both respects keep the order in which the pass queued
                     // them, as the sort is stable.
                     return a.similarity > b.similarity;
                   });
  for (const auto& pending : pendingReplacements) {
    const auto& indices = pending.candidate.spanIndices;
    if (indices.empty()) continue;
    if (std::any_of(indices.begin(), indices.end(), [&](int k) { return replacedIndices.count(k) > 0; })) continue;
    // The whole term goes into the first word's slot and the others are emptied, not erased;
    // erasing would shift the indices that later matches still use.
    modifiedWords[static_cast<size_t>(indices.front())].word = pending.result.replacement;
    for (size_t k = 1; k < indices.size(); ++k) modifiedWords[static_cast<size_t>(indices[k])].word.clear();
    replacedIndices.insert(indices.begin(), indices.end());
    replacements.push_back({pending.candidate.originalPhrase, pending.result.originalScore, pending.result.replacement,
                            pending.result.boostedVocabScore, true, pending.result.reason});
  }
  // Words are joined by single spaces even when nothing was replaced, so the text may differ from
  // the transcript in spacing; the modified flag is what tells whether a term was put in.
  std::string text;
  for (const auto& word : modifiedWords) {
    if (word.word.empty()) continue;
    if (!text.empty()) text += ' ';
    text += word.word;
  }
  const bool modified = !replacements.empty();
  return {std::move(text), replacements, modified};
}

// Scores the word alone, glued to its first one or two followers, and as spaced phrases with up to
// three. The strings are compared as they stand, so they must be normalised already. A term may be
// returned more than once with different spans.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity) const {
  std::vector<CandidateMatch> candidates;
  if (normalizedWord.empty()) return candidates;
  const SimilarityKey word = makeSimilarityKey(normalizedWord);
  const bool hasFirst = !adjacentNormalized.empty() && !adjacentNormalized[0].empty();
  const bool hasSecond = adjacentNormalized.size() >= 2 && hasFirst && !adjacentNormalized[1].empty();
  const SimilarityKey two = hasFirst ? makeSimilarityKey(normalizedWord + adjacentNormalized[0]) : SimilarityKey{};
  const SimilarityKey three =
      hasSecond ? makeSimilarityKey(normalizedWord + adjacentNormalized[0] + adjacentNormalized[1]) : SimilarityKey{};
  std::vector<SimilarityKey> phrases;  // the word and k followers, spaced
  // phrases[0] holds two words and phrases[2] four, hence the span of k + 2 further down.
  for (size_t k = 1; k <= std::min<size_t>(adjacentNormalized.size(), 3); ++k)
    phrases.push_back(makeSimilarityKey(normalizedWord + " " + joinRange(adjacentNormalized, 0, k, " ")));

  if (!useBKTree_ || !bkTree_) {
    for (size_t t = 0; t < vocabulary_.terms.size(); ++t) {
      const PreparedTerm& p = prepared_->terms[t];
      if (p.normalizedText.empty()) continue;
      const SimilarityKey& tn = p.normalizedKey;
      // The bound may be tested before the length factor, as that factor is at most 1 and can only
      // lower the result. "kubernete" against "kubernetes" matches 9 of 10 characters: 0.9 times
      // sqrt(0.9) is about 0.85.
      auto add = [&](const SimilarityKey& query, int span, bool withLengthFactor) {
        if (similarityUpperBound(query, tn) + kBoundSlack < minSimilarity) return;
        float s = keySimilarity(query, tn);
        if (withLengthFactor) s *= lengthFactor(query, tn);
        if (s >= minSimilarity) candidates.push_back({vocabulary_.terms[t], s, span});
      };
      // A one-word term is compared with the word and the glued joins, a term with a space in it
      // with the spaced phrases.
      if (p.normalizedText.find(' ') == std::string::npos) {
        add(word, 1, false);
        if (hasFirst) add(two, 2, true);
        if (hasSecond && three.length >= 6) add(three, 3, true);
      } else {
        for (size_t k = 0; k < phrases.size(); ++k) add(phrases[k], static_cast<int>(k) + 2, false);
      }
    }
  } else {
    const int cap = bkTreeMaxDistance_;
    // Edits allowed for a query of this length, rounded down and capped: with minSimilarity 0.75
    // and 10 characters, 0.25 * 10 = 2.5 gives 2.
    auto radius = [&](int limit, int length) {
      return std::min(limit, static_cast<int>(std::trunc((1.0f - minSimilarity) * static_cast<float>(length))));
    };
    // The tree selects by edit distance, which ignores how long the strings are, so the similarity
    // is worked out afresh and weak matches are dropped.
    auto searchAdd = [&](const SimilarityKey& query, int maxDistance, int span, bool withLengthFactor) {
      for (const auto& found : bkTree_->search(query.text, maxDistance)) {
        const SimilarityKey r = makeSimilarityKey(found.normalizedText);
        float s = keySimilarity(query, r);
        if (withLengthFactor) s *= lengthFactor(query, r);
        if (s >= minSimilarity) candidates.push_back({found.term, s, span});
      }
    };
    // Queries under 3 characters count as 3, or they would get no edits at common floors: at 0.6,
    // two characters give 0.8, cut to 0, while three give 1.2, cut to 1.
    searchAdd(word, radius(cap, std::max(3, word.length)), 1, false);
    if (!adjacentNormalized.empty()) {
      if (hasFirst) searchAdd(two, radius(cap, std::max(3, two.length)), 2, true);
      if (hasSecond && three.length >= 6) searchAdd(three, radius(cap, three.length), 3, true);
      for (size_t k = 0; k < phrases.size(); ++k)
        searchAdd(phrases[k], radius(cap + 1, std::max(3, phrases[k].length)), static_cast<int>(k) + 2, false);
    }
  }

  // Closest first, and the longer span first among equals. finalizeReplacements sorts again by
  // span length, so this order survives there just between matches equal in span and similarity.
  std::stable_sort(candidates.begin(), candidates.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return candidates;
}

}  // namespace vornic
