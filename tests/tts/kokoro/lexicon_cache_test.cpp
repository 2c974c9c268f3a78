/*
 * Pins down three steps that text passes before synthesis: stripping brackets and spare white
 * space, loading the word tables from a JSON file, and checking that the words can be pronounced.
 * The cache tests each use their own folder and cache object, rewriting one file between loads to
 * show when it is read again. The coverage test works on process-wide state instead, the shared
 * G2P model and the CI variable, so it sets both up before checking.
 */
#include "vornic/tts/kokoro/lexicon_cache.h"

#include <gtest/gtest.h>

#include "tests/support/log_recorder.h"
#include "tests/tts/kokoro/kokoro_test_support.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/text/g2p_model.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace KS = KokoroSynthesizer;
using testing::LogRecorder;

// Returns the message so that a test can compare the exact wording; a call that throws nothing
// gives "no error", which then shows up in the failed comparison.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(SanitizeInputTest, TrimsBracketsAndCollapsesWhiteSpace) {
  // Brackets go but the text inside them stays. In the third case the space, no-break space and
  // space left after "a" collapse to one plain space; the fourth shows that angle brackets and
  // accented letters are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"  (hello)  [world]  ", "hello world"},
      {"one\ttwo\n\nthree\r\nfour", "one two three four"},
      {"{a} \u00A0 b", "a b"},
      {"caf\u00E9 <b>", "caf\u00E9 <b>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(KS::sanitizeInput(in), out) << in;
  EXPECT_EQ(errorText([] { KS::sanitizeInput("( ) [ ]"); }),
            "Processing failed: Input text is empty after stripping parentheses");
  EXPECT_EQ(errorText([] { KS::sanitizeInput(" \n\t "); }), "Processing failed: Input text is empty");
  EXPECT_EQ(errorText([] { KS::sanitizeInput(""); }), "Processing failed: Input text is empty");
}

using LexiconCache = KS::LexiconCache;
struct LexiconFolder {
  testing::TempDir dir;
  void write(const std::string& json) { testing::writeFile(dir / LexiconCache::fileName, json); }
};

TEST(LexiconCacheTest, FiltersTokensToTheVocabularyAndKeepsEmptyLists) {
  LexiconFolder folder;
  folder.write(R"({"lower": {"hi": ["h", "X", "i"], "zz": ["X"]}, "caseSensitive": {"Hi": ["h"]}, "extra": 1})");
  LexiconCache cache;
  LogRecorder log;
  // The vocabulary lacks "X", so "hi" keeps h and i, while "zz" loses its only token yet stays as
  // a key with an empty list.
  cache.ensureLoaded(folder.dir.path(), {"h", "i"});
  EXPECT_TRUE(log.contains("Loaded lexicon cache: 2 entries"));
  const auto tables = cache.lexicons();
  EXPECT_EQ(tables.word->at("hi"), (std::vector<std::string>{"h", "i"}));
  EXPECT_TRUE(tables.word->at("zz").empty());
  EXPECT_EQ(tables.caseSensitive->at("Hi"), std::vector<std::string>{"h"});
  const auto m = cache.metrics();
  // Counts cover both tables, unlike the logged 2: hi, zz and Hi make three entries. The length
  // adds their six key characters to the three kept tokens, giving 9.
  EXPECT_EQ(m.entryCount, 3);
  EXPECT_EQ(m.phonemeTokenCount, 3);
  EXPECT_EQ(m.utf16Length, 2 + 2 + 2 + 2 + 1);

  // Loaded with a case-sensitive table: the file is not read again.
  folder.write("garbage");
  cache.ensureLoaded(folder.dir.path(), {"h", "i"});
  EXPECT_EQ(cache.lexicons().word->size(), 2u);
}

// A load with no case-sensitive entries does not count as final, so the second call picks up "ho"
// and the word table grows from one to two.
TEST(LexiconCacheTest, EmptyCaseSensitiveTableIsReadAgainEachTime) {
  LexiconFolder folder;
  folder.write(R"({"lower": {"hi": ["h"]}, "caseSensitive": {}})");
  LexiconCache cache;
  cache.ensureLoaded(folder.dir.path(), {"h"});
  folder.write(R"({"lower": {"hi": ["h"], "ho": ["h"]}, "caseSensitive": {}})");
  cache.ensureLoaded(folder.dir.path(), {"h"});
  EXPECT_EQ(cache.lexicons().word->size(), 2u);
}

TEST(LexiconCacheTest, BadFilesFailWithTheMissingLexiconText) {
  const std::string missing = "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)";
  LexiconFolder folder;
  LexiconCache cache;
  EXPECT_EQ(errorText([&] { cache.ensureLoaded(folder.dir.path(), {"h"}); }), missing);

  // The case-sensitive table is left empty on purpose: with an entry in it, later calls would skip
  // the file and the bad contents below would never be read.
  folder.write(R"({"lower": {"hi": ["h"]}, "caseSensitive": {}})");
  cache.ensureLoaded(folder.dir.path(), {"h"});
  // A file without words keeps what was loaded before.
  folder.write(R"({"lower": {}, "caseSensitive": {}})");
  EXPECT_EQ(errorText([&] { cache.ensureLoaded(folder.dir.path(), {"h"}); }), missing);
  EXPECT_EQ(cache.lexicons().word->size(), 1u);

  // Invalid entries: a warning, the tables cleared, the same failure.
  for (const char* bad : {R"({"lower": {"hi": "h"}, "caseSensitive": {}})",
                          R"({"lower": {"hi": [1]}, "caseSensitive": {}})", R"({"lower": {"hi": ["h"]}})",
                          "[1, 2]", "{not json"}) {
    folder.write(bad);
    LogRecorder log;
    EXPECT_EQ(errorText([&] { cache.ensureLoaded(folder.dir.path(), {"h"}); }), missing) << bad;
    EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Failed to load lexicon cache: ")) << bad;
    EXPECT_TRUE(cache.lexicons().word->empty());
  }
}

TEST(DictionaryCoverageTest, WordsOutsideTheLexiconNeedTheG2PModel) {
  testing::KokoroHome home;
  // The model is shared by the whole process, so one loaded by an earlier test would let the
  // unknown words pass.
  G2PModel::shared().unloadForTesting();
  testing::ScopedEnv ci("CI", nullptr);
  KS::loadSimplePhonemeDictionary();
  // Covered: case and punctuation do not matter.
  EXPECT_NO_THROW(KS::validateTextHasDictionaryCoverage("Hello, WORLD! (the) dog."));

  // Ten distinct words are unknown here. The message lists the first five in alphabetical order,
  // with the repeated alpha once and the covered hello left out. Only the start is compared, as
  // the underlying cause follows it.
  const std::string text = "zeta alpha hello kappa beta alpha delta gamma eta iota theta mu";
  EXPECT_EQ(errorText([&] { KS::validateTextHasDictionaryCoverage(text); }).rfind(
                "Processing failed: G2P models unavailable but required for OOV words (alpha, beta, delta, eta, "
                "gamma): ",
                0),
            0u);
  // The capital and the curly apostrophe are normalised before lookup, so the word is reported as
  // don't.
  EXPECT_EQ(errorText([] { KS::validateTextHasDictionaryCoverage("Don\u2019t"); })
                .rfind("Processing failed: G2P models unavailable but required for OOV words (don't): ", 0),
            0u);

  // With CI set, the same missing model gives a warning on standard output instead of an
  // exception.
  testing::ScopedEnv ciSet("CI", "1");
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(KS::validateTextHasDictionaryCoverage("zeta"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: G2P models unavailable in CI environment. OOV words (zeta) will be skipped or incorrect.\n");
}

}  // namespace
}  // namespace vornic
