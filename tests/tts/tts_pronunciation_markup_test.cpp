/*
 * Checks how inline markup of the form [word](/phonemes/) is taken apart: the span gives way to
 * its bracketed text, and its phonemes come back as an override tied to a word index. Because that
 * index counts words of the output, the cases compare text and index together. Splitting a phoneme
 * string and merging two override lists are tested on their own, with direct calls to
 * PronunciationMarkup and no other preprocessing stage involved.
 */
#include "vornic/tts/text/pronunciation_markup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornic {
namespace {

using Tokens = std::vector<std::string>;

TEST(PronunciationMarkupTest, ReplacesSpansAndCountsWordsOfTheOutput) {
  struct Case {
    std::string in, out;
    int wordIndex;
    std::string word;
  };
  // An override may cover two words: «ice cream» has index 0, its first word. The heart counts as
  // a word, so «tea» is 2. The accented case loses its inner spaces and has e plus U+0301 composed
  // to U+00E9.
  const std::vector<Case> cases = {
      {"I say [hello](/h ə l oʊ/) twice", "I say hello twice", 2, "hello"},
      {"[ice cream](/aɪs kɹim/) now", "ice cream now", 0, "ice cream"},
      {"I ❤️ [tea](/t i/)", "I ❤️ tea", 2, "tea"},
      {"[ e\u0301t\u00E9 ](/e t e/)!", "\u00E9t\u00E9!", 0, "\u00E9t\u00E9"},
      {"don't [stop](/s t ɑ p/)", "don't stop", 1, "stop"},
  };
  for (const auto& c : cases) {
    auto r = PronunciationMarkup::processPhoneticReplacement(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    // Has to be an ASSERT, since the next lines read overrides[0].
    ASSERT_EQ(r.overrides.size(), 1u) << c.in;
    EXPECT_EQ(r.overrides[0].wordIndex, c.wordIndex) << c.in;
    EXPECT_EQ(r.overrides[0].word, c.word) << c.in;
  }
}

TEST(PronunciationMarkupTest, MalformedSpansStayAsWritten) {
  for (std::string in : {"no brackets", "[word](//)", "[word](/ /)", "[word](/x/", "[word] (/x/)", "[ ](/x/)",
                         "[word](x)", "[word]"}) {
    auto r = PronunciationMarkup::processPhoneticReplacement(in);
    EXPECT_EQ(r.text, in);
    EXPECT_TRUE(r.overrides.empty()) << in;
  }
}

TEST(PronunciationMarkupTest, SpanGluedToAWordLandsOnTheWordItJoins) {
  // The word before the span was counted as a word of its own, so the override pointed at
  // the word after «foobar» (and after «[ab»).
  struct Case {
    std::string in, out;
    int wordIndex;
  };
  for (const Case& c : std::vector<Case>{{"foo[bar](/b ɑ r/) baz", "foobar baz", 0},
                                         {"[a[b](/x/)", "[ab", 0},
                                         {"x [bar](/b/)s y", "x bars y", 1}}) {
    auto r = PronunciationMarkup::processPhoneticReplacement(c.in);
    EXPECT_EQ(r.text, c.out);
    ASSERT_EQ(r.overrides.size(), 1u);
    EXPECT_EQ(r.overrides[0].wordIndex, c.wordIndex) << c.in;
  }
}

TEST(PronunciationMarkupTest, TokenizesPhonemeStrings) {
  auto [tokens, scalars] = PronunciationMarkup::tokenizePhonemeString(" t ə m ɑ t oʊ ");
  EXPECT_EQ(tokens, (Tokens{"t", "ə", "m", "ɑ", "t", "oʊ"}));
  // Seven phoneme letters plus the five spaces between tokens; the outer spaces are trimmed first.
  EXPECT_EQ(scalars.size(), 12u);
  auto [one, oneScalars] = PronunciationMarkup::tokenizePhonemeString("təˈmeɪtoʊ");
  // Without inner spaces the whole string is one token, while its scalars, stress mark included,
  // still come apart.
  EXPECT_EQ(one, Tokens{"təˈmeɪtoʊ"});
  EXPECT_EQ(oneScalars.size(), 9u);
  auto [none, noScalars] = PronunciationMarkup::tokenizePhonemeString("  ");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(noScalars.empty());
}

TEST(PronunciationMarkupTest, MergeKeepsEveryOverrideSsmlFirstOnTies) {
  // The raw string doubles as a label, so the merged order can be read off it.
  auto o = [](int index, std::string raw) { return TtsPhoneticOverride{index, {raw}, {raw}, raw, "w"}; };
  std::vector<TtsPhoneticOverride> ssml = {o(1, "s1"), o(3, "s3"), o(3, "s3b")};
  std::vector<TtsPhoneticOverride> markup = {o(0, "m0"), o(3, "m3"), o(5, "m5")};
  auto merged = PronunciationMarkup::mergePhoneticOverrides(ssml, markup);
  std::vector<std::string> order;
  for (const auto& m : merged) order.push_back(m.raw);
  EXPECT_EQ(order, (std::vector<std::string>{"m0", "s1", "s3", "s3b", "m3", "m5"}));
  EXPECT_EQ(PronunciationMarkup::mergePhoneticOverrides({}, markup), markup);
  EXPECT_EQ(PronunciationMarkup::mergePhoneticOverrides(ssml, {}), ssml);
}

}  // namespace
}  // namespace vornic
