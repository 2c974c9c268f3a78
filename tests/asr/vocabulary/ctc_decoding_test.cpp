#include "vornic/asr/vocabulary/ctc_decoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Frames whose best piece is the given id (log-probability -0.1, the rest -5).
CtcLogProbTable peaked(const std::vector<int>& best, int pieces) {
  CtcLogProbTable t;
  for (int id : best) {
    std::vector<float> row(static_cast<size_t>(pieces), -5.0f);
    row[static_cast<size_t>(id)] = -0.1f;
    t.push_back(row);
  }
  return t;
}

MultiArray arrayOf(const CtcLogProbTable& t) {
  std::vector<float> flat;
  for (const auto& row : t) flat.insert(flat.end(), row.begin(), row.end());
  return MultiArray::fromFloats(flat, {1, static_cast<int64_t>(t.size()), static_cast<int64_t>(t.front().size())});
}

const CtcVocabulary kVocabulary = {{5, "\u2581he"}, {7, "llo"}, {1, "\u2581a"}, {2, "\u2581"}, {3, "\u2581b"}};

TEST(CtcDecodingTest, GreedyCollapsesRepeatsUnlessABlankSeparatesThem) {
  const auto t = peaked({5, 5, 8, 5, 7, 7}, 9);
  EXPECT_EQ(ctcGreedyDecode(t, kVocabulary, 8), "he hello");
  EXPECT_EQ(ctcGreedyDecode(arrayOf(t), kVocabulary, 8), "he hello");
  // An empty frame is skipped and does not separate repeats.
  auto gap = peaked({5, 5}, 9);
  gap.insert(gap.begin() + 1, std::vector<float>{});
  EXPECT_EQ(ctcGreedyDecode(gap, kVocabulary, 8), "he");
  // A frame of NaN in the array form reads as index 0.
  CtcLogProbTable nan = {std::vector<float>(9, std::nanf(""))};
  EXPECT_EQ(ctcGreedyDecode(arrayOf(nan), {{0, "x"}}, 8), "x");
}

TEST(CtcDecodingTest, TokenIdsToText) {
  EXPECT_EQ(decodeCtcTokenIds({1, 2, 3}, kVocabulary), "a  b");
  EXPECT_EQ(decodeCtcTokenIds({1, 99, 3}, kVocabulary), "a b");
  EXPECT_EQ(decodeCtcTokenIds({}, kVocabulary), "");
  EXPECT_EQ(logAddExp(-kInf, -kInf), -kInf);
  EXPECT_FLOAT_EQ(logAddExp(0, 0), std::log(2.0f));
  EXPECT_EQ(logAddExp(-kInf, -3.0f), -3.0f);
}

TEST(CtcDecodingTest, BeamSearchWithoutALanguageModelFollowsTheAudio) {
  const auto t = peaked({5, 5, 8, 5, 7, 7, 8}, 9);
  EXPECT_EQ(ctcBeamSearch(t, kVocabulary, nullptr, 4, 0, 0, 8, 3), "he hello");
  EXPECT_EQ(ctcBeamSearch(arrayOf(t), kVocabulary, nullptr, 4, 0, 0, 8, 3), "he hello");
  EXPECT_EQ(ctcBeamSearch(t, kVocabulary, nullptr, 4, 0, 0, 8, 0), "");  // blanks only
  EXPECT_EQ(ctcBeamSearch(t, kVocabulary, nullptr, 0, 0, 0, 8, 3), "");  // no beam survives
  EXPECT_EQ(ctcBeamSearch(CtcLogProbTable{}, kVocabulary, nullptr, 4, 0, 0, 8, 3), "");

  // Beam search sums over alignments: two frames of «a» (0.4 each) beat one best path of «b».
  const CtcLogProbTable split = {{std::log(0.4f), std::log(0.0f), std::log(0.6f)},
                                 {std::log(0.4f), std::log(0.0f), std::log(0.6f)}};
  const CtcVocabulary ab = {{0, "\u2581a"}, {1, "\u2581b"}};
  EXPECT_EQ(ctcGreedyDecode(split, ab, 2), "");
  EXPECT_EQ(ctcBeamSearch(split, ab, nullptr, 4, 0, 0, 2, 2), "a");
}

TEST(CtcDecodingTest, LanguageModelDecidesBetweenCloseWords) {
  testing::TempDir dir;
  testing::writeFile(dir / "lm.arpa",
                     "\\data\\\nngram 1=3\n\n\\1-grams:\n-0.2\tread\n-3.0\tred\n-1.0\tbooks\n\\end\\\n");
  const ARPALanguageModel lm = ARPALanguageModel::load(dir / "lm.arpa");
  const CtcVocabulary v = {{0, "\u2581red"}, {1, "\u2581read"}, {2, "\u2581books"}};
  // «red» is a little more likely in the audio; the language model knows «read» better.
  const CtcLogProbTable t = {{-0.6f, -0.8f, -9.0f, -9.0f}, {-9.0f, -9.0f, -9.0f, -0.01f},
                             {-9.0f, -9.0f, -0.01f, -9.0f}};
  EXPECT_EQ(ctcBeamSearch(t, v, nullptr, 8, 1.0f, 0.0f, 3, 3), "red books");
  EXPECT_EQ(ctcBeamSearch(t, v, &lm, 8, 1.0f, 0.0f, 3, 3), "read books");
  EXPECT_EQ(ctcBeamSearch(t, v, &lm, 8, 0.0f, 0.0f, 3, 3), "red books");
}

}  // namespace
}  // namespace vornic
