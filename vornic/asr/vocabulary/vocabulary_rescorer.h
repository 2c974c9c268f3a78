#pragma once
// Corrects a recognised transcript with a custom vocabulary: words or short spans that resemble a
// term are replaced when the CTC log-probabilities of the same audio fit the term better than
// the recognised words.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/vocabulary/bk_tree.h"
#include "vornic/asr/vocabulary/ctc_dp_algorithm.h"
#include "vornic/asr/vocabulary/ctc_keyword_spotter.h"
#include "vornic/asr/vocabulary/ctc_tokenizer.h"
#include "vornic/asr/vocabulary/custom_vocabulary.h"
#include "vornic/core/app_logger.h"

namespace vornic {

// Immutable once created; its operations may run on any thread at the same time.
class VocabularyRescorer {
 public:
  struct Config {
    bool useAdaptiveThresholds = true;
    int referenceTokenCount = 3;

    static Config defaultConfig() { return {}; }
    // The base weight, grown by 0.3 x log2(tokens / reference) for terms of more tokens.
    float adaptiveCbw(float baseCbw, int tokenCount) const;
  };

  struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;
    bool operator==(const WordTiming&) const = default;
  };

  // One applied replacement.
  struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;  // in the order they were applied
    bool wasModified = false;
  };

  struct NormalizedForm {
    std::string normalized;
    int wordCount = 0;
    bool operator==(const NormalizedForm&) const = default;
  };

  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;
    int spanLength = 1;
  };

  struct CTCMatchCandidate {
    std::string originalPhrase;
    std::string vocabTerm;
    std::vector<int> vocabTokens;
    float similarity = 0;
    int spanLength = 1;
    std::vector<int> spanIndices;
    double spanStartTime = 0;
    double spanEndTime = 0;
  };

  struct CTCMatchResult {
    bool shouldReplace = false;
    float originalScore = 0;
    float boostedVocabScore = 0;
    std::string replacement;
    std::string reason;
  };

  struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;
  };

  // Loads the CTC tokenizer from ctcModelDirectory (default: the 110M model's cache folder);
  // its failure is passed on. A vocabulary whose minSimilarity is not finite is refused with
  // std::invalid_argument (here and by the constructor).
  static VocabularyRescorer create(const CtcKeywordSpotter& spotter, const CustomVocabularyContext& vocabulary,
                                   const Config& config = Config::defaultConfig(),
                                   const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);
  // A rescorer with the given tokenizer (none: it never replaces anything).
  VocabularyRescorer(const CtcKeywordSpotter& spotter, const CustomVocabularyContext& vocabulary,
                     std::shared_ptr<const CtcTokenizer> tokenizer, const Config& config = Config::defaultConfig());

  // A copy that runs the word-centric pass, finding candidates through a BK-tree over the terms.
  VocabularyRescorer usingBKTree(bool enabled = true) const;

  const CtcKeywordSpotter& spotter() const { return spotter_; }
  const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
  const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return tokenizer_; }
  const Config& config() const { return config_; }
  bool useBKTree() const { return useBKTree_; }
  const std::optional<BKTree>& bkTree() const { return bkTree_; }
  int bkTreeMaxDistance() const { return bkTreeMaxDistance_; }

  // --- strings ---
  // Lower-case letters, digits, apostrophes, hyphens and single spaces.
  static std::string normalizeForSimilarity(const std::string& text);
  // 1 - edit distance / longer length, on lower-cased strings; 1 for two empty strings.
  static float stringSimilarity(const std::string& a, const std::string& b);
  // The replacement with a capital first letter when the original starts with one.
  std::string preserveCapitalization(const std::string& original, const std::string& replacement) const;
  std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

  // --- words and candidates ---
  std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) const;
  std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                        const std::vector<std::string>& adjacentNormalized,
                                                        float minSimilarity) const;

  // --- acceptance rules and the CTC comparison ---
  static const std::unordered_set<std::string>& stopwords();
  float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm, float currentSimilarity,
                              float minSimilarity) const;
  // (skip, threshold): a single stopword is skipped; a span holding one needs 0.85.
  std::pair<bool, float> checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                            const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                            float currentSimilarity) const;
  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbTable& logProbs,
                                  double frameDuration, float cbw, double marginSeconds) const;

  // --- rescoring ---
  // A minSimilarity that is not finite makes no replacement (logged).
  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const CtcLogProbTable& logProbs, double frameDuration, float cbw, double marginSeconds,
                                float minSimilarity) const;

 private:
  struct Prepared;
  struct CallState;

  RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const CtcLogProbTable& logProbs, double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity) const;
  RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const CtcLogProbTable& logProbs, double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity) const;
  static RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                            std::vector<WordTiming>& modifiedWords,
                                            std::unordered_set<int>& replacedIndices,
                                            std::vector<RescoringResult>& replacements);

  AppLogger logger_{"VocabularyRescorer"};
  CtcKeywordSpotter spotter_;
  CustomVocabularyContext vocabulary_;
  std::shared_ptr<const CtcTokenizer> tokenizer_;
  bool debugMode_ = false;
  bool useBKTree_;
  std::optional<BKTree> bkTree_;
  int bkTreeMaxDistance_;
  Config config_;
  // What every call would otherwise recompute per term: normalised texts and forms.
  std::shared_ptr<const Prepared> prepared_;
};

}  // namespace vornic
