/*
 * Checks the rescorer's separate rules without audio or a loaded model: the boost weight, the
 * grouping of token pieces into words, the similarity floors and the decision between a term and
 * the recognised words. The rescorer is built on empty models and an empty vocabulary, since these
 * calls take all they need as arguments. For the decision tests, a hand-filled log-probability
 * table and a hand-made candidate go into evaluateCTCMatch, so each expected score can be worked
 * out on paper.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "tests/support/fixture_ctc_spotter.h"
#include "vornic/asr/vocabulary/vocabulary_rescorer.h"

namespace vornic {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::IsEmpty;
using Word = VocabularyRescorer::WordTiming;

// Parsed from JSON in memory, so no directory has to be written.
std::shared_ptr<const CtcTokenizer> fixtureTokenizer() {
  return std::make_shared<const CtcTokenizer>(BpeTokenizer::fromJSON(testing::fixtureCtcSpotterTokenizerJson()));
}

// The default argument is evaluated at each call, so every plain rescorer() parses its own
// tokenizer. Passing nullptr gives a rescorer without one.
VocabularyRescorer rescorer(std::shared_ptr<const CtcTokenizer> tokenizer = fixtureTokenizer(),
                            VocabularyRescorer::Config config = VocabularyRescorer::Config::defaultConfig()) {
  return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, 1024), CustomVocabularyContext{}, std::move(tokenizer),
                            config);
}

// The piece is used as written, so a caller must include the word marker where a word starts.
TokenTiming token(const std::string& piece, double start, double end) {
  TokenTiming t;
  t.token = piece;
  t.startTime = start;
  t.endTime = end;
  return t;
}

TEST(RescorerRulesTest, AdaptiveWeight) {
  const VocabularyRescorer::Config standard;
  EXPECT_EQ(standard.adaptiveCbw(3.0f, 3), 3.0f);
  // Relative to 3 tokens, 6 tokens raise the weight by 30 percent (3.9) and 12 tokens by 60
  // percent (4.8), so a doubling adds 0.9 here.
  EXPECT_THAT(standard.adaptiveCbw(3.0f, 6), FloatEq(3.9f));
  EXPECT_THAT(standard.adaptiveCbw(3.0f, 12), FloatEq(4.8f));
  // Zero and negative token counts keep the plain weight, so no logarithm or ratio of them may
  // reach the result.
  EXPECT_EQ(standard.adaptiveCbw(3.0f, 0), 3.0f);
  EXPECT_EQ(standard.adaptiveCbw(3.0f, -4), 3.0f);
  // With the first field false, the token count no longer matters.
  const VocabularyRescorer::Config fixed{false, 3};
  EXPECT_EQ(fixed.adaptiveCbw(3.0f, 12), 3.0f);
}

TEST(RescorerRulesTest, WordTimingsFromTokenPieces) {
  const auto r = rescorer();
  // A word runs from the start of its first piece to the end of its last, here 0.0 to 0.4, and the
  // gap before the next word belongs to neither.
  EXPECT_THAT(r.buildWordTimings({token("\u2581kub", 0.0, 0.1), token("er", 0.1, 0.2), token("net", 0.2, 0.3),
                                  token("es", 0.3, 0.4), token("\u2581is", 0.5, 0.6)}),
              ElementsAre(Word{"kubernetes", 0.0, 0.4}, Word{"is", 0.5, 0.6}));
  // The lone marker has no text, so the word starts with "hello" at 0.2 and not at 0.0, and the
  // padding does not stretch its end to 0.4.
  EXPECT_THAT(r.buildWordTimings({token("\u2581", 0.0, 0.1), token("<blank>", 0.1, 0.2), token("hello", 0.2, 0.3),
                                  token("<pad>", 0.3, 0.4)}),
              ElementsAre(Word{"hello", 0.2, 0.3}));
  // The first piece opens a word even without a marker, and a plain leading space counts as a
  // marker too.
  EXPECT_THAT(r.buildWordTimings({token("hel", 1.0, 1.1), token("lo", 1.1, 1.2), token(" world", 1.3, 1.4)}),
              ElementsAre(Word{"hello", 1.0, 1.2}, Word{"world", 1.3, 1.4}));
  EXPECT_THAT(r.buildWordTimings({}), IsEmpty());
}

TEST(RescorerRulesTest, StringRules) {
  const auto r = rescorer();
  EXPECT_EQ(VocabularyRescorer::stopwords().size(), 122u);
  // The result is the similarity floor to apply. 3 of 10 characters is a short match and raises it
  // to 0.8, while 6 of 10 leaves it at 0.5.
  EXPECT_EQ(r.checkLengthRatioRules("kub", "Kubernetes", 0.9f, 0.5f), 0.8f);
  EXPECT_EQ(r.checkLengthRatioRules("kubern", "Kubernetes", 0.9f, 0.5f), 0.5f);
  // An empty term has no length to form a ratio with, so the floor is kept.
  EXPECT_EQ(r.checkLengthRatioRules("kub", "", 0.9f, 0.5f), 0.5f);
  // The rule can only raise the floor: 0.85 is already above 0.8 and stays.
  EXPECT_EQ(r.checkLengthRatioRules("kub", "Kubernetes", 0.9f, 0.85f), 0.85f);
  // The pair holds whether to skip the span and the floor to use. A lone stopword is skipped, a
  // longer span containing stopwords needs 0.85, and one without them keeps the floor it was
  // given.
  EXPECT_EQ(r.checkStopwordRules("the", 1, {"the"}, "Kubernetes", 0.5f), std::make_pair(true, 0.5f));
  EXPECT_EQ(r.checkStopwordRules("in", 3, {"in", "the", "cloud"}, "Cloud", 0.5f), std::make_pair(false, 0.85f));
  EXPECT_EQ(r.checkStopwordRules("cube", 2, {"cube", "rnetes"}, "Kubernetes", 0.55f), std::make_pair(false, 0.55f));
}

// A table of -20 everywhere with chosen values: frame -> (piece, log-probability).
CtcLogProbTable table(int frames, std::initializer_list<std::tuple<int, int, float>> values) {
  // 1025 columns make index 1024 valid, the number the spotter is built with. Frames and pieces
  // are not range-checked, so the chosen values must lie inside the table.
  CtcLogProbTable t(static_cast<size_t>(frames), std::vector<float>(1025, -20.0f));
  for (const auto& [frame, piece, value] : values) t[static_cast<size_t>(frame)][static_cast<size_t>(piece)] = value;
  return t;
}

// The term's name and similarity are fixed and need not fit the tokens: the score comes from the
// token ids and the times alone.
VocabularyRescorer::CTCMatchCandidate candidate(std::string phrase, std::vector<int> tokens, double start, double end,
                                                int span = 1) {
  VocabularyRescorer::CTCMatchCandidate c;
  c.originalPhrase = std::move(phrase);
  c.vocabTerm = "Kubernetes";
  c.vocabTokens = std::move(tokens);
  c.similarity = 0.7f;
  c.spanLength = span;
  for (int k = 0; k < span; ++k) c.spanIndices.push_back(k);
  c.spanStartTime = start;
  c.spanEndTime = end;
  return c;
}

TEST(RescorerRulesTest, TheWindowIsTheSpanPlusTheMargin) {
  // Span 1.00-1.40 s in 0.08 s frames with a 0.5 s margin: frames 6 up to 23.
  const auto r = rescorer();
  // (1.0 - 0.5) / 0.08 = 6.25 gives the first frame 6, and (1.4 + 0.5) / 0.08 = 23.75 gives the
  // end 23, itself excluded. The better -1 values lie just outside on both sides, so a window one
  // frame too wide would return -1 instead of -3.
  const auto inside = table(40, {{5, 7, -1}, {6, 7, -3}, {22, 7, -3}, {23, 7, -1}});
  EXPECT_EQ(r.evaluateCTCMatch(candidate("x", {7}, 1.0, 1.4), inside, 0.08, 0, 0.5).boostedVocabScore, -3.0f);
  // The margin reaches before 0 s here and past the last frame below. Both ends are clamped to the
  // table, and frames 0 and 39 still count.
  const auto atStart = table(40, {{0, 7, -2}});
  EXPECT_EQ(r.evaluateCTCMatch(candidate("x", {7}, 0.0, 0.2), atStart, 0.08, 0, 0.5).boostedVocabScore, -2.0f);
  const auto atEnd = table(40, {{39, 7, -2}});
  EXPECT_EQ(r.evaluateCTCMatch(candidate("x", {7}, 3.0, 3.2), atEnd, 0.08, 0, 0.5).boostedVocabScore, -2.0f);
}

TEST(RescorerRulesTest, TheTermWinsOnlyWhenItsBoostedScoreIsHigher) {
  // «xy» encodes as ▁x (51), y (26); the term's tokens 100.. score -4 each.
  struct Case {
    // Given to both pieces of the original phrase. The score is the mean per token, so it comes
    // out as this same value.
    float original;
    int termTokens;
    bool replaced;
    float boosted;
  };
  // With 2 tokens the term scores -4 + 3 = -1, with 6 tokens -4 + 3.9 = -0.1. The second case is a
  // tie at -1, and a tie keeps the original words.
  for (const Case& c : {Case{-1.5f, 2, true, -1.0f}, Case{-1.0f, 2, false, -1.0f}, Case{-0.5f, 2, false, -1.0f},
                        Case{-0.5f, 6, true, -0.1f}}) {
    auto t = table(30, {{12, 51, c.original}, {13, 26, c.original}});
    std::vector<int> tokens;
    for (int k = 0; k < c.termTokens; ++k) {
      tokens.push_back(100 + k);
      // The term's tokens take one frame each from frame 2, in order, and end before the
      // original's pieces at 12 and 13. The window covers frames 0 to 26, so both can be aligned
      // in full.
      t[static_cast<size_t>(2 + k)][static_cast<size_t>(100 + k)] = -4.0f;
    }
    const auto result = rescorer().evaluateCTCMatch(candidate("xy", tokens, 0.8, 1.2), t, 0.08, 3.0f, 1.0);
    EXPECT_EQ(result.shouldReplace, c.replaced) << c.original << " " << c.termTokens;
    EXPECT_THAT(result.boostedVocabScore, ::testing::FloatNear(c.boosted, 1e-5f));
    EXPECT_EQ(result.originalScore, c.original);
  }
  auto t = table(30, {{2, 100, -4}, {3, 101, -4}, {12, 51, -1.5f}, {13, 26, -1.5f}});
  const auto single = rescorer().evaluateCTCMatch(candidate("xy", {100, 101}, 0.8, 1.2), t, 0.08, 3.0f, 1.0);
  EXPECT_EQ(single.reason, "CTC-vs-CTC: 'Kubernetes'=-1.00 > 'xy'=-1.50");
  EXPECT_EQ(single.replacement, "Kubernetes");
  const auto spanned = rescorer().evaluateCTCMatch(candidate("Xy zz", {100, 101}, 0.8, 1.2, 2), t, 0.08, 3.0f, 1.0);
  EXPECT_EQ(spanned.reason.rfind("CTC-vs-CTC (multi-word): 'Kubernetes'=-1.00 > 'Xy zz'=", 0), 0u);
  // An original phrase that cannot be aligned prints as -inf and always loses.
  const auto unaligned = rescorer().evaluateCTCMatch(candidate("xy", {100, 101}, 0.0, 0.0), t, 0.08, 3.0f, 0.0);
  EXPECT_EQ(unaligned.reason, "CTC-vs-CTC: 'Kubernetes'=-inf > 'xy'=-inf");
  EXPECT_FALSE(unaligned.shouldReplace);

  // Without a tokenizer the original phrase cannot be turned into ids, so there is nothing to
  // compare the term with and the words are kept.
  const auto none = rescorer(nullptr).evaluateCTCMatch(candidate("xy", {100, 101}, 0.8, 1.2), t, 0.08, 3.0f, 1.0);
  EXPECT_FALSE(none.shouldReplace);
  EXPECT_EQ(none.reason, "No tokenizer available");
  EXPECT_EQ(none.originalScore, -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace vornic
