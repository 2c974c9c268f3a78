/*
 * Supplies what the rescoring passes rely on: data prepared once per vocabulary, the similarity
 * measure, the grouping of tokens into words and the CTC comparison that decides a replacement.
 * The constructor normalises the terms and aliases and stores their keys in prepared_, which the
 * passes then read without changing. Transcript words go through the same normalizeForSimilarity,
 * so both sides can be compared as plain strings. Similarity selects the candidates;
 * evaluateCTCMatch then scores term and recognised phrase over the same stretch of frames and has
 * the last word.
 */
#include "vornic/asr/vocabulary/vocabulary_rescorer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "vornic/asr/vocabulary/context_biasing_constants.h"
#include "vornic/asr/vocabulary/rescorer_prepared.h"
#include "vornic/asr/vocabulary/vocabulary_text.h"
#include "vornic/asr/vocabulary/word_boundary.h"

namespace fs = std::filesystem;

namespace vornic {

namespace {

namespace C = ContextBiasingConstants;

// Counts runs between spaces. Space is the one separator it knows, which suits normalised text,
// where tabs and newlines have become spaces.
int wordCount(const std::string& s) {
  int count = 0;
  bool inWord = false;
  for (char c : s) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

// The second test keeps out characters without case: "7" equals its upper-case form but its
// lower-case form too, so it counts as neither.
bool isUpperCaseCharacter(const std::string& c) {
  return vocabtext::uppercased(c) == c && vocabtext::lowercased(c) != c;
}
bool isLowerCaseCharacter(const std::string& c) {
  return vocabtext::lowercased(c) == c && vocabtext::uppercased(c) != c;
}

// The normalised forms of a term (its text, the aliases of every term spelt the same, its own
// aliases), each once, in first-seen order.
std::vector<VocabularyRescorer::NormalizedForm> normalizedFormsOf(
    const CustomVocabularyTerm& term, const std::vector<CustomVocabularyTerm>& terms,
    const std::unordered_map<std::string, std::vector<size_t>>& termsWithAliasesByText) {
  std::vector<std::string> written = {term.text};
  // The aliases are dereferenced without a check because the map lists just the terms that have
  // them.
  if (auto it = termsWithAliasesByText.find(term.textLowercased); it != termsWithAliasesByText.end())
    for (size_t index : it->second)
      written.insert(written.end(), terms[index].aliases->begin(), terms[index].aliases->end());
  if (term.aliases) written.insert(written.end(), term.aliases->begin(), term.aliases->end());

  std::vector<VocabularyRescorer::NormalizedForm> forms;
  std::unordered_set<std::string> seen;
  for (const auto& form : written) {
    std::string n = VocabularyRescorer::normalizeForSimilarity(form);
    // A form made of punctuation alone normalises to nothing and is dropped, as is one that
    // repeats an earlier form.
    if (n.empty() || !seen.insert(n).second) continue;
    // Counted before n is moved into forms.
    const int count = wordCount(n);
    forms.push_back({std::move(n), count});
  }
  return forms;
}

std::string format2(float value) {
  // Large enough for any float at two decimals: the biggest has 39 digits before the point.
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

}  // namespace

// --- Similarity keys ---

SimilarityKey makeSimilarityKey(const std::string& lowered) {
  SimilarityKey key;
  key.text = lowered;
  // In plain ASCII one byte is one character, so byte counts can serve the upper bound. Other text
  // gets just a character length, and its counts and distinct stay empty.
  key.ascii = vocabtext::isPlainAscii(lowered);
  if (key.ascii) {
    key.length = static_cast<int>(lowered.size());
    for (char c : lowered)
      if (key.counts[static_cast<unsigned char>(c)]++ == 0) key.distinct.push_back(static_cast<uint8_t>(c));
  } else {
    key.length = static_cast<int>(vocabtext::characterCount(lowered));
  }
  return key;
}

// Characters in common over the longer length: "kitten" and "sitting" share i, t, t and n, so the
// bound is 4 / 7, about 0.57. If either key is not ASCII there are no counts to compare, and the
// lengths alone give the looser bound of shorter over longer.
float similarityUpperBound(const SimilarityKey& a, const SimilarityKey& b) {
  const int m = std::max(a.length, b.length);
  if (m == 0) return 1.0f;
  if (!a.ascii || !b.ascii) return static_cast<float>(std::min(a.length, b.length)) / static_cast<float>(m);
  // A byte missing from either string adds nothing, so walking the shorter list of distinct bytes
  // is enough.
  const SimilarityKey& fewer = a.distinct.size() <= b.distinct.size() ? a : b;
  const SimilarityKey& other = &fewer == &a ? b : a;
  int common = 0;
  for (uint8_t c : fewer.distinct) common += std::min(fewer.counts[c], other.counts[c]);
  return static_cast<float>(common) / static_cast<float>(m);
}

// One edit between strings of 10 characters gives 0.9. Two empty strings count as equal, which is
// why the passes skip empty words before they get here.
float keySimilarity(const SimilarityKey& a, const SimilarityKey& b) {
  const int m = std::max(a.length, b.length);
  if (m == 0) return 1.0f;
  const int d = vocabtext::editDistance(a.text, b.text);
  return 1.0f - static_cast<float>(d) / static_cast<float>(m);
}

// --- Configuration and creation ---

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int tokenCount) const {
  // Long terms get a larger weight, growing with the logarithm: with a reference of 3 tokens, a
  // term of 12 has ratio 4, log2 of it is 2, and the base is multiplied by 1.6. Up to the
  // reference count the base is returned unchanged.
  if (!useAdaptiveThresholds || tokenCount <= referenceTokenCount) return baseCbw;
  const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
  return baseCbw * (1.0f + 0.3f * std::log2(ratio));
}

VocabularyRescorer VocabularyRescorer::create(const CtcKeywordSpotter& spotter, const CustomVocabularyContext& vocabulary,
                                              const Config& config, const std::optional<fs::path>& ctcModelDirectory) {
  const fs::path folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
  return VocabularyRescorer(spotter, vocabulary, CtcTokenizer::load(folder), config);
}

// Builds prepared_ but no BK tree, even if useBKTree_ starts out true; usingBKTree makes the tree.
VocabularyRescorer::VocabularyRescorer(const CtcKeywordSpotter& spotter, const CustomVocabularyContext& vocabulary,
                                       std::shared_ptr<const CtcTokenizer> tokenizer, const Config& config)
    : spotter_(spotter),
      vocabulary_(vocabulary),
      tokenizer_(std::move(tokenizer)),
      useBKTree_(C::useBkTree),
      bkTreeMaxDistance_(C::bkTreeMaxDistance),
      config_(config) {
  // The floor decides which words may be replaced at all; NaN would let every word through.
  if (!std::isfinite(vocabulary_.minSimilarity))
    throw std::invalid_argument("vocabulary minSimilarity must be a finite number, got " +
                                std::to_string(vocabulary_.minSimilarity));
  auto prepared = std::make_shared<Prepared>();
  prepared->vocabularySet = buildVocabularyNormalizedSet();
  // Has to be complete before the loop over the terms, since normalizedFormsOf reads it to collect
  // the aliases of equally spelt terms.
  for (size_t t = 0; t < vocabulary_.terms.size(); ++t)
    if (vocabulary_.terms[t].aliases)
      prepared->termsWithAliasesByText[vocabulary_.terms[t].textLowercased].push_back(t);
  prepared->terms.reserve(vocabulary_.terms.size());
  for (const auto& term : vocabulary_.terms) {
    PreparedTerm p;
    p.normalizedText = normalizeForSimilarity(term.text);
    p.normalizedKey = makeSimilarityKey(p.normalizedText);
    p.textLength = static_cast<int>(vocabtext::characterCount(term.text));
    p.forms = normalizedFormsOf(term, vocabulary_.terms, prepared->termsWithAliasesByText);
    for (size_t f = 0; f < p.forms.size(); ++f) {
      // formKeys runs parallel to forms, and single and multi hold indices valid for both.
      p.formKeys.push_back(makeSimilarityKey(p.forms[f].normalized));
      p.own.insert(p.forms[f].normalized);
      (p.forms[f].wordCount >= 2 ? p.multi : p.single).push_back(static_cast<int>(f));
    }
    // Added even when a term has no usable form, so that positions keep matching
    // vocabulary_.terms.
    prepared->terms.push_back(std::move(p));
  }
  prepared_ = std::move(prepared);
}

// Returns a changed copy and leaves this object as it was. Enabling builds a fresh tree from the
// terms; disabling drops it and sends ctcTokenRescore to the term-centric pass.
VocabularyRescorer VocabularyRescorer::usingBKTree(bool enabled) const {
  VocabularyRescorer copy = *this;
  copy.useBKTree_ = enabled;
  copy.bkTree_ = enabled ? std::optional<BKTree>(BKTree(vocabulary_.terms)) : std::nullopt;
  return copy;
}

// --- Strings ---

std::string VocabularyRescorer::normalizeForSimilarity(const std::string& text) {
  // Punctuation is removed without leaving a gap, while a run of blanks becomes one space: "
  // Well-Known,  Term!" gives "well-known term", but "and/or" gives "andor".
  std::string out;
  bool separated = true;
  for (char32_t c : vocabtext::scalars(vocabtext::lowercased(text))) {
    if (vocabtext::isAlphanumeric(c) || c == U'\'' || c == U'-') {
      vocabtext::appendScalar(out, c);
      separated = false;
    } else if (c == U'\t' || c == U'\n' || c == U' ') {
      if (!separated && !out.empty()) out += ' ';
      separated = true;
    }
  }
  // Removes the space left behind when the text ends in blanks.
  return vocabtext::trimWhiteSpaceAndNewlines(out);
}

// Ignores case but does not normalise, so punctuation and spacing count as differences.
float VocabularyRescorer::stringSimilarity(const std::string& a, const std::string& b) {
  return keySimilarity(makeSimilarityKey(vocabtext::lowercased(a)), makeSimilarityKey(vocabtext::lowercased(b)));
}

// Raises the first letter but never lowers one: "Kuber" with "kubernetes" gives "Kubernetes", and
// a term that starts with a capital stays as written. It works on graphemes, so a first character
// of several bytes is replaced whole.
std::string VocabularyRescorer::preserveCapitalization(const std::string& original,
                                                       const std::string& replacement) const {
  if (original.empty() || replacement.empty()) return replacement;
  const auto originalCharacters = vocabtext::graphemes(original);
  const auto replacementCharacters = vocabtext::graphemes(replacement);
  if (!isUpperCaseCharacter(originalCharacters.front()) || !isLowerCaseCharacter(replacementCharacters.front()))
    return replacement;
  return vocabtext::uppercased(replacementCharacters.front()) +
         replacement.substr(replacementCharacters.front().size());
}

// Holds term texts and aliases together. The passes use it to recognise words that are already
// vocabulary and must not be turned into a different term.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::unordered_set<std::string> set;
  for (const auto& term : vocabulary_.terms) {
    if (auto n = normalizeForSimilarity(term.text); !n.empty()) set.insert(std::move(n));
    if (term.aliases)
      for (const auto& alias : *term.aliases)
        if (auto n = normalizeForSimilarity(alias); !n.empty()) set.insert(std::move(n));
  }
  return set;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  return normalizedFormsOf(term, vocabulary_.terms, prepared_->termsWithAliasesByText);
}

// --- Words ---

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) const {
  // A boundary token closes the word so far and opens the next; other tokens extend it. "ku" from
  // 0.0 to 0.1 followed by "ber" from 0.1 to 0.3 becomes "kuber" from 0.0 to 0.3. Blank and
  // padding tokens are skipped and do not stretch the times.
  std::vector<WordTiming> words;
  std::string current;
  double start = 0, end = 0;
  // Leaves current as it is, so a caller that carries on must assign it next. A word that trims to
  // nothing is not added.
  auto close = [&] {
    std::string word = vocabtext::trimSpacesAndTabs(current);
    if (!word.empty()) words.push_back({std::move(word), start, end});
  };
  for (const auto& token : tokenTimings) {
    if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
    if (isWordBoundary(token.token)) {
      close();
      current = stripWordBoundaryPrefix(token.token);
      start = token.startTime;
      end = token.endTime;
    } else if (!current.empty()) {
      current += token.token;
      end = token.endTime;
    } else {
      // Reached by a first token without a boundary mark, or after a boundary token that was empty
      // once stripped; the word then takes its start time from this token.
      current = token.token;
      start = token.startTime;
      end = token.endTime;
    }
  }
  // The last word has no boundary token after it and would be lost without this.
  close();
  return words;
}

// --- Acceptance rules ---

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  // Never destroyed: a rescoring that exit waits for may still read it while exit destroys
  // static objects.
  static const auto* words = new std::unordered_set<std::string>{
      "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
      "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
      "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
      "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went", "come", "comes", "came",
      "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know", "knew", "think", "thought",
      "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its",
      "our", "their", "this", "that", "these", "those", "who", "what", "which", "where", "when", "how", "why",
      "just", "also", "only", "even", "still", "now", "here", "there", "very", "well", "back", "way", "own", "new",
      "old", "good", "great", "first", "last"};
  return *words;
}

// Asks for a closer match when a short word faces a much longer term, where a few shared letters
// say little. Both conditions must hold: the length ratio is below the limit and the word is short
// in itself. The result is never below minSimilarity.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float /*currentSimilarity*/, float minSimilarity) const {
  const auto termLength = static_cast<float>(vocabtext::characterCount(vocabTerm));
  if (termLength == 0) return minSimilarity;
  const auto wordLength = static_cast<float>(vocabtext::characterCount(normalizedWord));
  if (wordLength / termLength < C::lengthRatioThreshold && wordLength <= static_cast<float>(C::shortWordMaxLength))
    return std::max(minSimilarity, C::shortWordSimilarity);
  return minSimilarity;
}

std::pair<bool, float> VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                                              const std::vector<std::string>& spanWords,
                                                              const std::string& /*vocabTerm*/,
                                                              float currentSimilarity) const {
  const auto& stop = stopwords();
  if (spanLength <= 1) return {stop.count(normalizedWord) > 0, currentSimilarity};
  for (const auto& w : spanWords)
    if (stop.count(w)) return {false, std::max(currentSimilarity, C::stopwordSpanSimilarity)};
  return {false, currentSimilarity};
}

// Scores the term and the recognised phrase over the same frames and adds a weight to the term's
// score. With -2.0 for the term, a weight of 1.0 and -1.5 for the phrase, -1.0 beats -1.5 and the
// term wins.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbTable& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  // Stands in the early returns for a score that was not worked out.
  constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
  const int total = static_cast<int>(logProbs.size());
  // Written as a negated comparison so that NaN is refused along with zero and negative durations.
  if (!(frameDuration > 0) || !std::isfinite(frameDuration) || !std::isfinite(candidate.spanStartTime) ||
      !std::isfinite(candidate.spanEndTime) || !std::isfinite(marginSeconds))
    return {false, minusInfinity, minusInfinity, candidate.vocabTerm, "Invalid timing for CTC comparison"};

  // Frames as doubles first: times far outside the table must not overflow an int.
  auto frameOf = [&](double seconds) {
    return std::clamp(std::trunc(seconds / frameDuration), -1e9, 1e9);
  };
  const double margin = frameOf(marginSeconds);
  // The window is widened by the margin and cut to the table: at 0.125 seconds a frame, a span
  // from 2.0 to 3.0 with a margin of 0.5 covers frames 12 to 28, if the table is that long.
  const int first = static_cast<int>(std::clamp(frameOf(candidate.spanStartTime) - margin, 0.0, static_cast<double>(total)));
  const int last = static_cast<int>(std::clamp(frameOf(candidate.spanEndTime) + margin, 0.0, static_cast<double>(total)));

  const float vocabScore = CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, candidate.vocabTokens, first, last).score;
  if (!tokenizer_) return {false, minusInfinity, vocabScore, candidate.vocabTerm, "No tokenizer available"};
  const std::vector<int> originalTokens = tokenizer_->encode(candidate.originalPhrase);
  if (originalTokens.empty())
    return {false, minusInfinity, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
  const float originalScore = CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, originalTokens, first, last).score;

  const float weight = config_.adaptiveCbw(cbw, static_cast<int>(candidate.vocabTokens.size()));
  const float boosted = vocabScore + weight;
  // Strictly less, so a tie keeps the recognised words, as do two scores of minus infinity.
  const bool shouldReplace = originalScore < boosted;
  // The first word of the phrase alone decides whether the term gets a capital.
  const size_t space = candidate.originalPhrase.find(' ');
  const std::string firstWord = space == std::string::npos ? candidate.originalPhrase : candidate.originalPhrase.substr(0, space);
  const std::string label = candidate.spanLength >= 2 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC";
  std::string reason = label + ": '" + candidate.vocabTerm + "'=" + format2(boosted) + " > '" +
                       candidate.originalPhrase + "'=" + format2(originalScore);
  if (debugMode_) logger_.debug(reason);
  return {shouldReplace, originalScore, boosted, preserveCapitalization(firstWord, candidate.vocabTerm),
          std::move(reason)};
}

}  // namespace vornic
