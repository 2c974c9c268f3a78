/*
 * Checks the dynamic-programming search that finds a keyword, given as a list of piece ids, in a
 * table of log probabilities with one row per frame. One case compares the raw tables with values
 * worked out by hand; the others check scores and frame ranges through the free and the windowed
 * search. A score is the mean over the pieces that are not wildcards, and end frames are
 * exclusive. Random tables come from fixed seeds, so a failure can be repeated.
 */
#include "vornic/asr/vocabulary/ctc_dp_algorithm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace vornic {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr float M = -std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(CtcDPAlgorithmTest, TablesBuiltByHand) {
  const CtcLogProbTable table = {{-1, -5, -9}, {-4, -2, -9}, {-6, -3, -1}};
  const CtcDPTables t = CtcDPAlgorithm::fillDPTable(table, {0, 1});
  ASSERT_EQ(t.frames, 3);
  ASSERT_EQ(t.tokens, 2);
  // Rows count the frames consumed (0 to 3) and columns the tokens matched (0 to 2), flattened row
  // by row. M marks a cell with fewer frames than tokens. Row 2 ends in -3, from -1 at frame 0
  // plus -2 at frame 1; row 3 keeps it because matching at frame 2 would give -1 + -3 = -4.
  EXPECT_THAT(t.dp, ElementsAreArray<float>({0, M, M, 0, -1, M, 0, -1, -3, 0, -1, -3}));
  // For a matched cell this holds the frame of its newest token, and lastMatch holds that frame
  // plus one, the exclusive end.
  EXPECT_THAT(t.backtrack, ElementsAreArray<int32_t>({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1}));
  EXPECT_THAT(t.lastMatch, ElementsAreArray<int32_t>({0, 0, 0, 0, 1, 0, 0, 1, 2, 0, 1, 2}));
  // Only the last row can be a peak; the match starts where the first token was matched.
  EXPECT_THAT(CtcDPAlgorithm::ctcWordSpotMultiple(table, {0, 1}, -10, true), ElementsAre(CtcKeywordMatch{-1.5f, 0, 2}));
  // The mean -3 / 2 = -1.5 falls just below this threshold.
  EXPECT_THAT(CtcDPAlgorithm::ctcWordSpotMultiple(table, {0, 1}, -1.4f, true), IsEmpty());
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(table, {0, 1}, 0, 3), (CtcKeywordMatch{-1.5f, 0, 2}));
  // In frames [1, 3) the best is piece 0 at frame 1 (-4) and piece 1 at frame 2 (-3).
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(table, {0, 1}, 1, 3), (CtcKeywordMatch{-3.5f, 1, 3}));
}

TEST(CtcDPAlgorithmTest, OneTokenScoresItsBestFrame) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-20.0f, 0.0f);
  CtcLogProbTable table(40, std::vector<float>(6));
  for (auto& row : table)
    for (float& v : row) v = value(rng);
  for (int piece = 0; piece < 6; ++piece) {
    float best = M;
    int at = 0;
    for (int f = 0; f < 40; ++f)
      if (table[f][piece] > best) best = table[f][piece], at = f;
    EXPECT_THAT(CtcDPAlgorithm::ctcWordSpotMultiple(table, {piece}, -100, true),
                ElementsAre(CtcKeywordMatch{best, at, at + 1}));
    float windowBest = M;
    for (int f = 10; f < 20; ++f) windowBest = std::max(windowBest, table[f][piece]);
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(table, {piece}, 10, 20).score, windowBest);
  }
}

TEST(CtcDPAlgorithmTest, PieceByPieceFormFindsTheSameMatches) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-12.0f, 0.0f);
  std::uniform_int_distribution<int> piece(-1, 9);
  CtcLogProbTable table(60, std::vector<float>(9));
  for (auto& row : table)
    for (float& v : row) v = value(rng);
  const auto columns = CtcColumnTable::from(table);
  ASSERT_TRUE(columns);
  for (int trial = 0; trial < 50; ++trial) {
    // Lengths cycle from 1 to 6, and the ids mix wildcards (-1), real columns (0 to 8) and one
    // column too far.
    std::vector<int> keyword(1 + trial % 6);
    for (int& id : keyword) id = piece(rng);  // 9 is outside the table
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(*columns, keyword, -11, true),
              CtcDPAlgorithm::ctcWordSpotMultiple(table, keyword, -11, true));
  }
  // Columns can only be built from rows of equal width, so one short row is refused.
  table[3].pop_back();
  EXPECT_FALSE(CtcColumnTable::from(table));
}

TEST(CtcDPAlgorithmTest, WildcardsSpanAtLeastOneFrameAndCostNothing) {
  CtcLogProbTable table(5, std::vector<float>{-5, -5});
  table[1][0] = -0.1f;  // a
  table[2][1] = -0.2f;  // b right after a: the wildcard leaves no frame for it
  table[4][1] = -0.5f;
  // The wildcard must take frame 2, so the second piece can match at frame 3 at the earliest;
  // frame 4 is best. The sum is divided by 2, not 3.
  const auto match = CtcDPAlgorithm::ctcWordSpotMultiple(table, {0, -1, 1}, -100, true);
  EXPECT_THAT(match, ElementsAre(CtcKeywordMatch{(-0.1f + -0.5f) / 2, 1, 5}));
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({0, -1, 1, -1}), 2);

  // Only wildcards: score 0 wherever the table has enough frames.
  EXPECT_THAT(CtcDPAlgorithm::ctcWordSpotMultiple(table, {-1, -1}, -15, true), ElementsAre(CtcKeywordMatch{0, 3, 5}));
  EXPECT_THAT(CtcDPAlgorithm::ctcWordSpotMultiple(table, {-1, -1, -1, -1, -1, -1}, -15, true), IsEmpty());
}

TEST(CtcDPAlgorithmTest, UnmatchableAndEmptyInputs) {
  const CtcLogProbTable table(30, std::vector<float>(1025, -7.0f));
  EXPECT_THAT(CtcDPAlgorithm::ctcWordSpotMultiple(table, {5, 99999, 6}, -15, true), IsEmpty());
  EXPECT_THAT(CtcDPAlgorithm::ctcWordSpotMultiple(table, {}, -15, true), IsEmpty());
  EXPECT_THAT(CtcDPAlgorithm::ctcWordSpotMultiple(CtcLogProbTable{}, {1}, -15, true), IsEmpty());

  struct Window {
    int start, end;
    std::vector<int> tokens;
    int expectedFrame;
  };
  // Every failed search reports minus infinity and an empty range at the window's start, with a
  // negative start raised to 0. The cases are an empty window, one before the table, a reversed
  // one, two frames for three tokens, and no tokens.
  for (const Window& w : {Window{5, 5, {1}, 5}, Window{-3, -1, {1}, 0}, Window{8, 6, {1}, 8},
                          Window{10, 12, {1, 2, 3}, 10}, Window{3, 9, {}, 3}}) {
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(table, w.tokens, w.start, w.end),
              (CtcKeywordMatch{-kInf, w.expectedFrame, w.expectedFrame}))
        << w.start << ".." << w.end;
  }
  // A window past the table's end is cut at its end.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(table, {1}, 25, 99).endFrame, 26);
}

}  // namespace
}  // namespace vornic
