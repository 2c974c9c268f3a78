#include "vornic/asr/vocabulary/arpa_language_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

using ::testing::ThrowsMessage;

class ARPALanguageModelTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  ARPALanguageModel load(const std::string& text) {
    testing::writeFile(dir / "lm.arpa", text);
    return ARPALanguageModel::load(dir / "lm.arpa");
  }
  size_t warnings(const testing::LogRecorder& log) {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.level == AppLogger::Level::warning && line.category == "ARPALanguageModel";
    return n;
  }
};

const char* kModel =
    "\\data\\\r\n"
    "ngram 1=3\r\n"
    "ngram 2=1\r\n"
    "\r\n"
    "\\1-grams:\r\n"
    "-1.0\thello\t-0.5\r\n"
    "-2.0\tworld\r\n"
    "-1.5\tHello\tjunk\r\n"
    "\\2-grams:\r\n"
    "-0.3\thello\tworld\r\n"
    "\\3-grams:\r\n"
    "-0.1\thello\tworld\tagain\r\n"
    "\\end\\\r\n"
    "-1.0\tafter\r\n";

TEST_F(ARPALanguageModelTest, ScoresWithBackOff) {
  const auto lm = load(kModel);
  EXPECT_FLOAT_EQ(lm.unigrams.at("hello").logProb, -2.3025851f);
  EXPECT_FLOAT_EQ(lm.unigrams.at("hello").backoff, -1.1512926f);
  EXPECT_EQ(lm.unigrams.at("Hello").backoff, 0.0f);  // a back-off that is no number counts as 0
  EXPECT_EQ(lm.unigrams.count("after"), 0u);          // nothing after \end\ is read
  EXPECT_EQ(lm.unigrams.size(), 3u);

  EXPECT_FLOAT_EQ(lm.score("world", std::string("hello")), -0.3f * 2.3025851f);
  EXPECT_FLOAT_EQ(lm.score("hello", std::string("hello")), -1.1512926f - 2.3025851f);
  EXPECT_FLOAT_EQ(lm.score("unknown", std::string("hello")), -1.1512926f - 23.026f);
  EXPECT_FLOAT_EQ(lm.score("unknown"), -23.026f);
  EXPECT_FLOAT_EQ(lm.score("world", std::string("nobody")), -2.0f * 2.3025851f);
}

TEST_F(ARPALanguageModelTest, MalformedLinesAreSkippedWithAWarning) {
  testing::LogRecorder log;
  // Fields separated by spaces: every data line is malformed, also in sections that are not read.
  const auto spaced = load("\\1-grams:\n-1.0 hello\n-2.0 world\n\\3-grams:\n-0.1 a b c");
  EXPECT_TRUE(spaced.unigrams.empty());
  EXPECT_EQ(warnings(log), 3u);
  EXPECT_TRUE(log.contains("Skipping malformed ARPA line: -1.0 hello"));

  // A bigram whose words are separated by a space has too few fields and is ignored quietly.
  log.clear();
  const auto noEnd = load("\\2-grams:\n-0.5\thello world\n-0.5\ta\tb");
  EXPECT_EQ(noEnd.bigrams.size(), 1u);
  EXPECT_EQ(warnings(log), 0u);
}

TEST_F(ARPALanguageModelTest, ALineThatIsNotTextIsReportedAndSkipped) {
  // Before, such a line ended the load without a word, and later entries were lost.
  testing::LogRecorder log;
  const auto lm = load("\\1-grams:\n-1.0\tfirst\n-1.0\tbad\xff\xfe\n-1.0\tlast");
  EXPECT_EQ(lm.unigrams.count("first"), 1u);
  EXPECT_EQ(lm.unigrams.count("last"), 1u);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Skipping ARPA line 3 of "));
}

TEST_F(ARPALanguageModelTest, LongFilesAndMissingFiles) {
  std::string text = "\\1-grams:\n";
  for (int i = 0; i < 20000; ++i) text += "-1.25\tword" + std::to_string(i) + "\n";
  const auto lm = load(text);
  EXPECT_EQ(lm.unigrams.size(), 20000u);
  EXPECT_FLOAT_EQ(lm.unigrams.at("word19999").logProb, -1.25f * 2.3025851f);

  const auto missing = dir / "none.arpa";
  EXPECT_THAT([&] { ARPALanguageModel::load(missing); },
              ThrowsMessage<ARPAError>("Cannot open ARPA file: " + missing.string()));
}

}  // namespace
}  // namespace vornic
