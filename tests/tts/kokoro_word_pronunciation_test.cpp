#include <gtest/gtest.h>

#include "tests/tts/kokoro_chunker_test_support.h"

namespace vornic {
namespace {

using KokoroChunker::Lexicon;
using KokoroChunker::PhonemeSet;
using KokoroChunker::Tokens;
using testing::ChunkerEnvironment;
using testing::EnglishModel;

std::optional<Tokens> resolve(const std::string& word, const Lexicon& lexicon, const PhonemeSet& allowed,
                              std::set<std::string>* missingOut = nullptr, const Lexicon& caseSensitive = {},
                              std::optional<MultilingualG2PLanguage> language = std::nullopt) {
  std::set<std::string> missing;
  auto out = KokoroChunker::resolvePhonemes(word, KokoroChunker::normalize(word), lexicon, caseSensitive, allowed,
                                            missing, language);
  if (missingOut) *missingOut = missing;
  return out;
}

TEST(KokoroWordPronunciationTest, SuffixRules) {
  ChunkerEnvironment env;  // the model answers nothing
  const Lexicon lexicon = {
      {"cat", {"k", "æ", "t"}},       {"dog", {"d", "ɔ", "g"}},       {"bus", {"b", "ʌ", "s"}},
      {"city", {"s", "ɪ", "t", "i"}}, {"agree", {"ə", "g", "r", "i"}}, {"need", {"n", "i", "d"}},
      {"print", {"p", "r", "ɪ", "n", "t"}}, {"bait", {"b", "A", "t"}}, {"run", {"r", "ʌ", "n"}},
      {"get", {"g", "ɛ", "t"}},       {"make", {"m", "A", "k"}},      {"panic", {"p", "æ", "n", "ɪ", "k"}},
      {"walk", {"w", "ɑ", "k"}},      {"bake", {"b", "A", "k"}},      {"wish", {"w", "ɪ", "ʃ"}},
      {"bos", {"b", "ɑ", "s"}},       {"sin", {"s", "ɪ", "n"}},       {"hop", {"h", "ɑ", "p"}},
      {"kid", {"k", "ɪ", "d"}},       {"john", {"ʤ", "ɑ", "n"}},      {"sit", {"s", "ɪ", "t"}}};
  PhonemeSet allowed = testing::defaultAllowed();
  allowed.insert("ɔ");
  struct Case {
    const char* word;
    std::optional<Tokens> expected;
  };
  const std::vector<Case> cases = {
      {"cats", Tokens{"k", "æ", "t", "s"}},
      {"dogs", Tokens{"d", "ɔ", "g", "z"}},
      {"buses", Tokens{"b", "ʌ", "s", "ᵻ", "z"}},
      {"cities", Tokens{"s", "ɪ", "t", "i", "z"}},
      {"wishes", Tokens{"w", "ɪ", "ʃ", "ᵻ", "z"}},
      {"john's", Tokens{"ʤ", "ɑ", "n", "z"}},
      {"boss", std::nullopt},  // "ss" takes no -s rule, even with "bos" in the lexicon
      {"is", std::nullopt},    // too short
      {"agreed", Tokens{"ə", "g", "r", "i", "d"}},
      {"needed", Tokens{"n", "i", "d", "ᵻ", "d"}},
      {"printed", Tokens{"p", "r", "ɪ", "n", "t", "ᵻ", "d"}},  // t after n
      {"baited", Tokens{"b", "A", "ɾ", "ᵻ", "d"}},             // t after A becomes a flap
      {"walked", Tokens{"w", "ɑ", "k", "t"}},
      {"baked", Tokens{"b", "A", "k", "t"}},  // bake + d
      {"hopped", std::nullopt},              // -ed never undoubles a consonant
      {"running", Tokens{"r", "ʌ", "n", "ɪ", "ŋ"}},
      {"getting", Tokens{"g", "ɛ", "ɾ", "ɪ", "ŋ"}},
      {"sitting", Tokens{"s", "ɪ", "ɾ", "ɪ", "ŋ"}},
      {"making", Tokens{"m", "A", "k", "ɪ", "ŋ"}},
      {"panicking", Tokens{"p", "æ", "n", "ɪ", "k", "ɪ", "ŋ"}},
      {"kiding", Tokens{"k", "ɪ", "d", "ɪ", "ŋ"}},
      {"sing", std::nullopt},  // 4 characters: no -ing rule
  };
  for (const auto& c : cases) {
    std::set<std::string> missing;
    EXPECT_EQ(resolve(c.word, lexicon, allowed, &missing), c.expected) << c.word;
    EXPECT_EQ(missing.count(c.word) == 1, !c.expected.has_value()) << c.word;
  }
  // Without "agree" the "eed" guard stops -ed; -ing and the model give nothing.
  Lexicon withoutAgree = lexicon;
  withoutAgree.erase("agree");
  withoutAgree["agre"] = {"x"};
  EXPECT_EQ(KokoroChunker::stemEd("agreed", withoutAgree, allowed), std::nullopt);
}

TEST(KokoroWordPronunciationTest, SuffixAppendersKeepEmptyInputs) {
  for (auto append : {KokoroChunker::appendSSuffix, KokoroChunker::appendEdSuffix, KokoroChunker::appendIngSuffix}) {
    EXPECT_EQ(append({}), Tokens{});
    EXPECT_EQ(append({"a", ""}), (Tokens{"a", ""}));
  }
  // The first character of a multi-character last token decides.
  EXPECT_EQ(KokoroChunker::appendSSuffix({"tʃ"}), (Tokens{"tʃ", "s"}));
  EXPECT_EQ(KokoroChunker::appendEdSuffix({"d"}), (Tokens{"d", "ᵻ", "d"}));
  EXPECT_EQ(KokoroChunker::appendEdSuffix({"t"}), (Tokens{"t", "ᵻ", "d"}));  // no token before it
  EXPECT_EQ(KokoroChunker::appendIngSuffix({"t"}), (Tokens{"t", "ɪ", "ŋ"}));
}

TEST(KokoroWordPronunciationTest, LexiconOrderAndFiltering) {
  ChunkerEnvironment env;
  const PhonemeSet allowed = testing::defaultAllowed();
  // The written form in the case-sensitive lexicon wins over the lower-case main entry.
  const Lexicon main = {{"nasa", {"n", "a"}}, {"cat", {"k", "æ", "t"}}, {"zed", {"Q", "X"}}};
  const Lexicon caseSensitive = {{"NASA", {"n", "æ", "s", "ə"}}};
  EXPECT_EQ(resolve("NASA", main, allowed, nullptr, caseSensitive), (Tokens{"n", "æ", "s", "ə"}));
  EXPECT_EQ(resolve("Nasa", main, allowed, nullptr, caseSensitive), (Tokens{"n", "a"}));
  // A present entry with no allowed token makes the word missing at once: no suffix rule.
  std::set<std::string> missing;
  EXPECT_EQ(resolve("zed", main, allowed, &missing), std::nullopt);
  EXPECT_EQ(missing, (std::set<std::string>{"zed"}));
  const Lexicon withCats = {{"cats", {"Q"}}, {"cat", {"k", "æ", "t"}}};
  EXPECT_EQ(resolve("cats", withCats, allowed), std::nullopt);
}

TEST(KokoroWordPronunciationTest, NumbersAndLetterNames) {
  ChunkerEnvironment env;  // no model: numbers are spelled out from the lexicon
  const Lexicon lexicon = testing::letterLexicon({"forty", "two", "one", "thousand", "nine", "hundred", "ninety"});
  PhonemeSet allowed = testing::defaultAllowed();
  EXPECT_EQ(resolve("42", lexicon, allowed), (Tokens{"f", "o", "r", "t", "y", " ", "t", "w", "o"}));
  EXPECT_EQ(resolve("1999", lexicon, allowed)->size(), std::string("one thousand nine hundred ninety nine").size());
  PhonemeSet noSpace = allowed;
  noSpace.erase(" ");
  EXPECT_EQ(resolve("42", lexicon, noSpace), (Tokens{"f", "o", "r", "t", "y", "t", "w", "o"}));
  // A word of the number that nothing pronounces gives up the spelling; the number is missing.
  std::set<std::string> missing;
  EXPECT_EQ(resolve("43", lexicon, allowed, &missing), std::nullopt);
  EXPECT_EQ(missing, (std::set<std::string>{"43"}));

  EXPECT_EQ(resolve("b", {}, allowed), (Tokens{"b", "i"}));
  EXPECT_EQ(resolve("W", {}, allowed), (Tokens{"d", "ʌ", "b", "əl", "j", "u"}));
  EXPECT_EQ(KokoroChunker::letterPronunciations().size(), 26u);

  EXPECT_EQ(KokoroChunker::spelledOutTokens("42"), (std::vector<std::string>{"forty", "two"}));
  EXPECT_EQ(KokoroChunker::spelledOutTokens("1999"),
            (std::vector<std::string>{"one", "thousand", "nine", "hundred", "ninety", "nine"}));
  EXPECT_EQ(KokoroChunker::spelledOutTokens("0"), (std::vector<std::string>{"zero"}));
  for (const char* bad : {"", "4a", "-1", "99999999999999999999", "\u0664\u0662"})
    EXPECT_EQ(KokoroChunker::spelledOutTokens(bad), std::nullopt) << bad;
}

TEST(KokoroWordPronunciationTest, EnglishModelComesBeforeNumbersAndLetters) {
  ChunkerEnvironment env(EnglishModel::fixture, nullptr);
  const PhonemeSet allowed = testing::defaultAllowed();
  EXPECT_EQ(resolve("zork", {}, allowed), (Tokens{"z", "o", "r", "k"}));
  // The fixture model gives nothing for digits, so "42" is spelled out, each word through the
  // model when the lexicon lacks it.
  EXPECT_EQ(resolve("42", testing::letterLexicon({"two"}), allowed),
            (Tokens{"f", "o", "r", "t", "y", " ", "t", "w", "o"}));
  // The model's tokens are filtered to the vocabulary.
  PhonemeSet noK = allowed;
  noK.erase("k");
  EXPECT_EQ(resolve("zork", {}, noK), (Tokens{"z", "o", "r"}));
}

TEST(KokoroWordPronunciationTest, ModelFailurePropagatesOutsideCI) {
  ChunkerEnvironment env(EnglishModel::absent, nullptr);
  EXPECT_THROW(resolve("zork", {}, testing::defaultAllowed()), G2PModel::G2PModelError);
  // Lexicon words never reach the model.
  EXPECT_EQ(resolve("cat", testing::letterLexicon({"cat"}), testing::defaultAllowed()), (Tokens{"c", "a", "t"}));
}

TEST(KokoroWordPronunciationTest, MultilingualLanguageUsesOnlyTheMultilingualModel) {
  // No English model and CI unset: consulting it would throw.
  ChunkerEnvironment env(EnglishModel::absent, nullptr);
  testing::writeFixtureMultilingualG2PModels(env.kokoroFolder(), testing::defaultFixtureMultilingualG2PSpec());
  PhonemeSet allowed = testing::defaultAllowed();
  const auto spanish = MultilingualG2PLanguage::spanish;
  // The IPA answer goes through the phoneme mapper: "ɹ" becomes "r".
  EXPECT_EQ(resolve("casa", {}, allowed, nullptr, {}, spanish), (Tokens{"c", "a", "s", "a"}));
  EXPECT_EQ(resolve("ɹo", {}, allowed, nullptr, {}, spanish), (Tokens{"r", "o"}));
  // Numbers become English words, each pronounced by the multilingual model unless in the lexicon.
  EXPECT_EQ(resolve("42", testing::letterLexicon({"two"}), allowed, nullptr, {}, spanish),
            (Tokens{"f", "o", "r", "t", "y", " ", "t", "w", "o"}));
}

}  // namespace
}  // namespace vornic
