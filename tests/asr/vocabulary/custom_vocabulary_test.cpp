/*
 * Checks how a custom vocabulary is read from JSON and from a plain text list, how its terms are
 * cleaned, and how they receive CTC token ids. JSON is strict: a wrong type or a number that does
 * not fit rejects the whole file, while absent thresholds take defaults one by one. The text form
 * skips lines without a term and gives each term a fixed weight. The last case joins the parts by
 * loading models, reading a list and encoding its terms.
 */
#include "vornic/asr/vocabulary/custom_vocabulary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fixture_ctc_spotter.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/vocabulary/ctc_tokenizer.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Optional;

using Strings = std::vector<std::string>;

// Other categories and levels are filtered out, so lines logged by other code cannot disturb an
// exact comparison. The recorded order is kept.
std::vector<std::string> warningsOf(const testing::LogRecorder& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.category == "CustomVocabulary" && line.level == AppLogger::Level::warning) out.push_back(line.message);
  return out;
}

class CustomVocabularyTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Writing a name again replaces its contents, which lets loops reuse one path for every case.
  fs::path file(const std::string& name, const std::string& content) {
    testing::writeFile(dir / name, content);
    return dir / name;
  }
};

TEST_F(CustomVocabularyTest, JsonThresholdsDefaultPerKey) {
  // With no threshold in the file, every default shows. An absent weight stays empty here, whereas
  // the text format fills in 10.
  auto only = CustomVocabularyContext::load(file("a.json", R"({"terms": [{"text": "Kubernetes"}]})"));
  EXPECT_EQ(only.alpha, 0.5f);
  EXPECT_EQ(only.minCtcScore, -12.0f);
  EXPECT_EQ(only.minSimilarity, 0.52f);
  EXPECT_EQ(only.minCombinedConfidence, 0.54f);
  EXPECT_EQ(only.minTermLength, 3);
  ASSERT_EQ(only.terms.size(), 1u);
  EXPECT_EQ(only.terms[0].textLowercased, "kubernetes");
  EXPECT_EQ(only.terms[0].weight, std::nullopt);

  // Each threshold falls back alone: the two given values are taken, a null alpha counts as
  // absent, and minCtcScore keeps -12. The unknown member "extra" is ignored.
  auto some = CustomVocabularyContext::load(
      file("b.json", R"({"terms": [{"text": "x", "weight": 2, "tokenIds": [1, 2], "ctcTokenIds": [3], "extra": 1}],
                         "minTermLength": 5, "alpha": null, "minSimilarity": 0.7})"));
  EXPECT_EQ(some.minTermLength, 5);
  EXPECT_EQ(some.alpha, 0.5f);
  EXPECT_EQ(some.minSimilarity, 0.7f);
  EXPECT_EQ(some.minCtcScore, -12.0f);
  EXPECT_THAT(some.terms[0].weight, Optional(2.0f));
  EXPECT_THAT(some.terms[0].tokenIds, Optional(ElementsAre(1, 2)));
  EXPECT_THAT(some.terms[0].ctcTokenIds, Optional(ElementsAre(3)));
}

TEST_F(CustomVocabularyTest, JsonFilesThatAreRejectedWhole) {
  // In order: no terms, a term without text, text as a number, weight as text, aliases that are
  // not a list, a fractional length, an array at the top, and JSON that breaks off. None of them
  // may load partly.
  for (const char* bad : {R"({"alpha": 0.5})", R"({"terms": [{"weight": 1}]})", R"({"terms": [{"text": 5}]})",
                          R"({"terms": [{"text": "a", "weight": "heavy"}]})", R"({"terms": [{"text": "a", "aliases": "b"}]})",
                          R"({"terms": [], "minTermLength": 2.5})", R"([])", R"({"terms": [)"}) {
    EXPECT_ANY_THROW(CustomVocabularyContext::load(file("bad.json", bad))) << bad;
  }
  EXPECT_ANY_THROW(CustomVocabularyContext::load(dir / "missing.json"));
}

// Before: token ids 1.7 and 4294967297 were read as 1 (scored against another piece's
// evidence), "alpha": 1e300 loaded as infinity, and type errors did not say which member.
TEST_F(CustomVocabularyTest, JsonNumbersMustFitTheirMember) {
  struct Case {
    const char* json;
    const char* member;  // named in the error; empty: the file loads
  };
  // Most values sit just past a limit. 4294967297 is 2^32 + 1 and would wrap to 1;
  // 18446744073709551615 would become -1, which the CTC search treats as a wildcard;
  // 9223372036854775808 is one above the largest 64-bit length. 3.5e38 exceeds the largest float,
  // about 3.403e38. The final case holds the extreme values that still fit, with 2.0 accepted as
  // the whole number 2.
  const Case cases[] = {
      {R"({"terms": [{"text": "a", "tokenIds": [1.7]}]})", "tokenIds"},
      {R"({"terms": [{"text": "a", "tokenIds": [4294967297]}]})", "tokenIds"},
      {R"({"terms": [{"text": "a", "ctcTokenIds": [1, -2147483649]}]})", "ctcTokenIds"},
      {R"({"terms": [{"text": "a", "ctcTokenIds": [18446744073709551615]}]})", "ctcTokenIds"},
      {R"({"terms": [{"text": "a", "tokenIds": ["1"]}]})", "tokenIds"},
      {R"({"terms": [{"text": "a", "tokenIds": 3}]})", "tokenIds"},
      {R"({"terms": [{"text": "a", "weight": 1e39}]})", "weight"},
      {R"({"terms": [], "alpha": 1e300})", "alpha"},
      {R"({"terms": [], "minCtcScore": -1e300})", "minCtcScore"},
      {R"({"terms": [], "minSimilarity": "high"})", "minSimilarity"},
      {R"({"terms": [], "minCombinedConfidence": 3.5e38})", "minCombinedConfidence"},
      {R"({"terms": [], "minTermLength": 1e30})", "minTermLength"},
      {R"({"terms": [], "minTermLength": 9223372036854775808})", "minTermLength"},
      {R"({"terms": [{"text": 5}]})", "text"},
      {R"({"terms": [{"text": "a", "aliases": ["b", 2]}]})", "aliases"},
      {R"({"terms": [{"text": "a", "tokenIds": [2147483647, -2147483648, 2.0]}], "alpha": 3.4e38,
           "minTermLength": -9223372036854775808})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto path = file("n.json", c.json);
    // The accepted case is checked for exact values, so a number that loads but is clamped or
    // rounded would be noticed.
    if (!*c.member) {
      const auto vocab = CustomVocabularyContext::load(path);
      EXPECT_THAT(vocab.terms[0].tokenIds, Optional(ElementsAre(2147483647, -2147483648, 2)));
      EXPECT_EQ(vocab.alpha, 3.4e38f);
      EXPECT_EQ(vocab.minTermLength, INT64_MIN);
      continue;
    }
    try {
      CustomVocabularyContext::load(path);
      // Reaching this line means a bad number was accepted. Only a type error is caught below, so
      // a different exception also fails the case.
      ADD_FAILURE() << "loaded";
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("'") + c.member + "'"));
    }
  }
}

TEST_F(CustomVocabularyTest, JsonTermsAreSanitisedWithWarnings) {
  testing::LogRecorder log;
  auto vocab = CustomVocabularyContext::load(file("t.json", R"({"terms": [
      {"text": "Café 2"},
      {"text": "foo\t\nbar"},
      {"text": "bell\u0007"},
      {"text": "\n\n"},
      {"text": "quiet", "aliases": []},
      {"text": "loud", "aliases": ["\n", ""]},
      {"text": "mixed", "aliases": ["  a\tb ", "\r", "ok\u0301"]}
  ]})"));
  std::vector<std::string> texts;
  for (const auto& t : vocab.terms) texts.push_back(t.text);
  // Tabs and line breaks are removed without a space in their place, so "foo" and "bar" join. The
  // bell character draws a warning but stays in the text. The term made only of line breaks is
  // gone, which moves "quiet" up to index 3.
  EXPECT_THAT(texts, ElementsAre("Café 2", "foobar", "bell\u0007", "quiet", "loud", "mixed"));
  // An empty alias list and one whose entries all vanish in cleaning both end as no aliases, so
  // later code has one form of "none" to handle.
  EXPECT_EQ(vocab.terms[3].aliases, std::nullopt);
  EXPECT_EQ(vocab.terms[4].aliases, std::nullopt);
  // Alias warnings are not logged; aliases without control characters are not rebuilt.
  EXPECT_THAT(vocab.terms[5].aliases, Optional(ElementsAre("  ab ", "ok\u0301")));
  // Warnings quote the text as it was before cleaning. A term that ends up empty gives two lines,
  // one for its characters and one for being skipped.
  EXPECT_THAT(warningsOf(log),
              ElementsAre("Term 'Café 2': contains diacritics - consider adding ASCII alias, contains numbers, "
                          "contains unusual characters",
                          "Term 'foo\t\nbar': contains control characters",
                          "Term 'bell\u0007': contains control characters, contains unusual characters",
                          "Term '\n\n': contains control characters",
                          "Term '\n\n' is empty after sanitization, skipping"));
}

TEST_F(CustomVocabularyTest, SanitisingLeavesTextWithoutControlCharactersAlone) {
  // A lone line separator is no control character: nothing is rebuilt.
  const auto s = CustomVocabularyContext::sanitizeVocabularyTerm("a\u2028b");
  EXPECT_EQ(s.sanitized, "a\u2028b");
  EXPECT_THAT(s.warnings, ElementsAre("contains unusual characters"));
  // A format character (Cf) triggers the rebuild but survives it; the tab does not.
  const auto z = CustomVocabularyContext::sanitizeVocabularyTerm(" o'\u200Bneil-x\t");
  // Cleaning does not trim: the leading space stays, and only the tab at the end is dropped.
  EXPECT_EQ(z.sanitized, " o'\u200Bneil-x");
  EXPECT_THAT(z.warnings, ElementsAre("contains control characters", "contains unusual characters"));
  // Hyphens and apostrophes are ordinary in names and draw no warning.
  EXPECT_TRUE(CustomVocabularyContext::sanitizeVocabularyTerm("rock-n-roll o'neil").warnings.empty());
}

TEST_F(CustomVocabularyTest, TextFormatLines) {
  testing::LogRecorder log;
  // The lines cover spaces around names and aliases, an empty alias between two commas, a comment,
  // blank lines, an alias without a term, and a term with a colon but no alias. In "a:b:c" only
  // the first colon separates, so the alias is "b:c".
  const std::string content =
      "  Kubernetes : k8s, kube ,, cube  \r\n"
      "# comment\r\n"
      "\r\n"
      "   \n"
      ": alias\n"
      "term:\n"
      "a:b:c\n"
      "Postgres\u2028Redis\n"
      "Redis\n"
      "\u0085dup\n"
      "dup";
  auto vocab = CustomVocabularyContext::loadFromSimpleFormat(file("v.txt", content));
  std::vector<std::string> texts;
  for (const auto& t : vocab.terms) {
    texts.push_back(t.text);
    EXPECT_THAT(t.weight, Optional(10.0f));
    EXPECT_EQ(t.tokenIds, std::nullopt);
    EXPECT_EQ(t.ctcTokenIds, std::nullopt);
  }
  // U+2028 and U+0085 end a line just as LF does, which splits "Postgres" from "Redis" and leaves
  // "dup" clean. Repeated terms are not merged, and the last line needs no line break.
  EXPECT_THAT(texts, ElementsAre("Kubernetes", "term", "a", "Postgres", "Redis", "Redis", "dup", "dup"));
  EXPECT_THAT(vocab.terms[0].aliases, Optional(ElementsAre("k8s", "kube", "cube")));
  EXPECT_EQ(vocab.terms[1].aliases, std::nullopt);
  EXPECT_THAT(vocab.terms[2].aliases, Optional(ElementsAre("b:c")));
  EXPECT_EQ(vocab.minTermLength, 3);
  EXPECT_EQ(vocab.minSimilarity, 0.52f);
  EXPECT_TRUE(log.lines().empty());

  // CR LF reads the same as LF.
  auto lf = CustomVocabularyContext::loadFromSimpleFormat(file("lf.txt", "one\ntwo: x\n"));
  auto crlf = CustomVocabularyContext::loadFromSimpleFormat(file("crlf.txt", "one\r\ntwo: x\r\n"));
  EXPECT_EQ(lf.terms, crlf.terms);

  // Bytes that are not valid UTF-8 reject the whole file, although its first line is good.
  EXPECT_ANY_THROW(CustomVocabularyContext::loadFromSimpleFormat(file("bad.txt", "ok\n\xff\xfe\n")));
  EXPECT_ANY_THROW(CustomVocabularyContext::loadFromSimpleFormat(dir / "missing.txt"));
}

// Before: the byte-order mark that some editors write stayed in the first term, which then
// tokenised wrongly and could put the invisible mark into a transcript.
TEST_F(CustomVocabularyTest, TextFormatDropsOneLeadingByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string content;
    Strings texts;
  };
  const Case cases[] = {
      {bom + "Kubernetes\nnow", {"Kubernetes", "now"}},
      {bom + "Kubernetes: kube\r\n", {"Kubernetes"}},
      {bom + "# comment\nterm", {"term"}},
      {bom + "\n  spaced", {"spaced"}},
      // Only one mark is taken as the file's; a second one, or one further on, is text.
      {bom + bom + "x", {bom + "x"}},
      {"a\n" + bom + "b", {"a", bom + "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The mark has to go before lines are examined. Otherwise "#" would not be the first character
    // of the comment line, and the line holding only the mark would become a term.
    const auto vocab = CustomVocabularyContext::loadFromSimpleFormat(file("bom.txt", c.content));
    Strings texts;
    for (const auto& t : vocab.terms) texts.push_back(t.text);
    EXPECT_EQ(texts, c.texts);
  }
}

TEST_F(CustomVocabularyTest, JsonFormOfTermsAndConfigs) {
  // The arguments are text, weight, aliases, token ids and CTC ids; weight and token ids are left
  // empty here.
  CustomVocabularyTerm term("NASA", std::nullopt, Strings{"nasa"}, std::nullopt, std::vector<int>{4, 5});
  EXPECT_EQ(term.textLowercased, "nasa");
  const nlohmann::json j = term;
  // Empty members are left out and not written as null, and the lower-case text is not written
  // because it is derived from the text. Reading the JSON back must give an equal term.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"text": "NASA", "aliases": ["nasa"], "ctcTokenIds": [4, 5]})"));
  EXPECT_EQ(j.get<CustomVocabularyTerm>(), term);

  CustomVocabularyConfig config;
  config.terms = {term};
  config.minTermLength = 4;
  // Thresholds that were not set are absent from the output, so a later load applies its defaults
  // to them.
  EXPECT_EQ(nlohmann::json(config), nlohmann::json::parse(
                                        R"({"terms": [{"text": "NASA", "aliases": ["nasa"], "ctcTokenIds": [4, 5]}],
                                            "minTermLength": 4})"));
}

TEST_F(CustomVocabularyTest, LoadWithCtcTokensEncodesEveryTerm) {
  testing::TempDir data;
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");  // nothing may be fetched
  const fs::path cache = data / "Vornic/Models/parakeet-ctc-110m-coreml";
  // The fixture is placed in the variant's default cache folder, so the loader finds a complete
  // set and has no reason to download.
  testing::writeFixtureCtcSpotterRepository(cache);

  const auto path = file("v.txt", "Kubernetes: kube\nk8s\n");
  auto loaded = CustomVocabularyContext::loadWithCtcTokens(path.string(), CtcModelVariant::ctc110m);
  // A tokenizer loaded separately from the same folder gives the expected ids, so the comparison
  // follows the fixture's vocabulary.
  const auto tokenizer = CtcTokenizer::load(cache);
  ASSERT_EQ(loaded.vocab.terms.size(), 2u);
  for (const auto& term : loaded.vocab.terms) {
    EXPECT_THAT(term.ctcTokenIds, Optional(tokenizer->encode(term.text)));
    // Only the CTC ids are filled in; the other id list stays empty.
    EXPECT_EQ(term.tokenIds, std::nullopt);
  }
  // «▁k» then one piece per letter.
  EXPECT_THAT(loaded.vocab.terms[0].ctcTokenIds, Optional(ElementsAre(38, 22, 3, 6, 19, 15, 6, 21, 6, 20)));
  // Aliases come through as plain text next to the encoded term.
  EXPECT_THAT(loaded.vocab.terms[0].aliases, Optional(ElementsAre("kube")));
  EXPECT_EQ(loaded.models.vocabulary.size(), 1024u);
  EXPECT_TRUE(loaded.models.melSpectrogram && loaded.models.encoder);

  // The models load first; a wrong vocabulary path is reported after them.
  EXPECT_ANY_THROW(CustomVocabularyContext::loadWithCtcTokens((dir / "none.txt").string(), CtcModelVariant::ctc110m));
}

}  // namespace
}  // namespace vornic
