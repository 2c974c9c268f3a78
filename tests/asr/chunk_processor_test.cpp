/*
 * Checks how long audio is cut into overlapping windows, decoded window by window and joined into
 * one token list. The first tests look at sizes and refused settings, which depend on the settings
 * alone, so an empty source is enough. The middle ones run whole recordings through a manager,
 * whose models must be loaded before `process`, and compare progress, times and text. The merge
 * tests skip decoding and hand `mergeChunks` small token lists whose frames are chosen to reach
 * one joining rule at a time. Frames are 1280 samples, or 0.08 s at 16 kHz, throughout.
 */
#include "vornic/asr/parakeet/chunk_processor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/asr/asr_test_support.h"
#include "vornic/asr/parakeet/asr_manager.h"

namespace vornic {
namespace {

using Token = ChunkProcessor::TimedToken;

// Each token gets the same confidence of 0.5, so a test can change one copy and see which list a
// merged token came from.
std::vector<Token> tokens(std::initializer_list<std::pair<int, int>> idAndFrame) {
  std::vector<Token> list;
  for (auto [id, frame] : idAndFrame) list.push_back({id, frame, 0.5f, 1});
  return list;
}

// Dropping frames and confidences leaves the order of ids as the one thing compared.
std::vector<int> ids(const std::vector<Token>& list) {
  std::vector<int> out;
  for (const auto& t : list) out.push_back(t.token);
  return out;
}

TEST(ChunkProcessorTest, WindowSizes) {
  ArrayAudioSampleSource none({});
  struct Case {
    double overlapSeconds;
    int overlap;
    int stride;
  };
  // The window is 186 frames of 1280 samples, and the stride is the window less the overlap: 2.0 s
  // is 32000 samples, leaving 206080, or 161 frames. An overlap of 100 s would be longer than the
  // window; it is capped at half of it, 119040, so the stride never falls below the other half.
  for (const Case& c : {Case{2.0, 32000, 206080}, Case{0.0, 0, 238080}, Case{100.0, 119040, 119040}}) {
    ChunkProcessor processor{none, 0, AppLogger("ChunkProcessor"), c.overlapSeconds, 1280};
    EXPECT_EQ(processor.windowSamples(), 238080);
    EXPECT_EQ(processor.overlapSamples(), c.overlap);
    EXPECT_EQ(processor.strideSamples(), c.stride);
  }
}

// Before: a context above the window overran the 240,000-sample buffer and a negative overlap
// stepped past audio; the settings were taken unchecked.
TEST(ChunkProcessorTest, RefusesSettingsThatOverrunTheWindowOrSkipAudio) {
  ArrayAudioSampleSource none({});
  struct Case {
    double overlapSeconds;
    int melContextSamples;
    const char* field;  // nullptr: accepted
  };
  // The largest context and the one a sample above it pin the limit from both sides. -0.08 s is a
  // single frame below zero. NaN has its own row because it fails every ordered comparison, so a
  // plain test for less than zero would let it through.
  const Case cases[] = {
      {2.0, ChunkProcessor::maxMelContextSamples, nullptr},
      {2.0, ChunkProcessor::maxMelContextSamples + 1, "melContextSamples"},
      {2.0, 0, nullptr},
      {2.0, -1, "melContextSamples"},
      {0.0, 1280, nullptr},
      {-0.08, 1280, "overlapSeconds"},
      {std::nan(""), 1280, "overlapSeconds"},
      {INFINITY, 1280, "overlapSeconds"},
  };
  for (const auto& c : cases) {
    // Built outside the `try`, so construction itself has to succeed even with bad settings; the
    // refusal is expected from `process`.
    ChunkProcessor processor{none, 0, AppLogger("ChunkProcessor"), c.overlapSeconds, c.melContextSamples};
    if (!c.field) {
      EXPECT_NO_THROW(processor.validate()) << c.overlapSeconds << " " << c.melContextSamples;
      // The window and its context are read together, so their sum has to fit the manager's
      // buffer: with a context of 1280 that is 239360 samples.
      EXPECT_LE(processor.windowSamples() + c.melContextSamples, AsrManager::windowSamples);
      continue;
    }
    try {
      AsrManager manager;
      processor.process(manager, std::chrono::steady_clock::now());
      ADD_FAILURE() << c.field;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      // The manager has no models loaded, so the message must name the setting to show that the
      // settings were what was refused.
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
}

TEST(ChunkProcessorTest, WindowLayoutAndProgress) {
  AsrManager manager;
  manager.loadModels(asrtest::sharedV3Bundle());
  struct Case {
    int64_t samples;
    std::vector<double> progress;
  };
  // Progress is told after each window except the last. 238080 samples fill exactly one window and
  // report nothing; one sample more needs a second window, so the end of the first is reported as
  // 238080 / 238081.
  const Case cases[] = {{238080, {}}, {238081, {238080.0 / 238081.0}}, {300000, {238080.0 / 300000.0}}};
  for (const auto& c : cases) {
    ArrayAudioSampleSource silence(std::vector<float>(static_cast<size_t>(c.samples), 0.0f));
    ChunkProcessor processor{silence, c.samples, AppLogger("ChunkProcessor"), 2.0, 1280};
    std::vector<double> seen;
    ASRResult result = processor.process(manager, std::chrono::steady_clock::now(), [&](double p) { seen.push_back(p); });
    // Exact equality of doubles holds here because the expected values come from the same
    // division.
    EXPECT_EQ(seen, c.progress) << c.samples;
    EXPECT_EQ(result.text, "");
    // Silence yields no tokens, and the confidence is then 0.1 rather than zero.
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
  }
  EXPECT_NEAR(238080.0 / 300000.0, 0.7936, 1e-9);
}

TEST(ChunkProcessorTest, TokensOfTheLastPartialWindowKeepTheirGlobalFrames) {
  AsrManager manager;
  manager.loadModels(asrtest::sharedV3Bundle());
  // 300000 samples: the second window starts at frame 161 and reads from frame 160.
  const std::vector<testing::ScriptedToken> script = {{10, 5, 1}, {20, 170, 2}, {30, 200, 1}, {40, 226, 1}};
  ArrayAudioSampleSource audio(testing::scriptedAudio(script, 300000));
  ChunkProcessor processor{audio, 300000, AppLogger("ChunkProcessor"), 2.0, 1280};
  ASRResult result = processor.process(manager, std::chrono::steady_clock::now());
  ASSERT_TRUE(result.tokenTimings);
  // Frame 170 lies in the stretch both windows read, 160 to 185, so a count of four also shows
  // that its token was not kept twice.
  ASSERT_EQ(result.tokenTimings->size(), 4u);
  EXPECT_NEAR((*result.tokenTimings)[1].startTime, 170 * 0.08, 1e-9);
  // Only the second window reaches frame 226, where it is the window's frame 66; the time is right
  // only if the offset of 160 is added back.
  EXPECT_NEAR((*result.tokenTimings)[3].startTime, 226 * 0.08, 1e-9);
  EXPECT_EQ(result.text, testing::expectedText(script));
}

// Before: the last window's frame count left out its context frame, so the final encoder frame
// of a long recording was never decoded and a word spoken there was lost.
TEST(ChunkProcessorTest, TokenInTheLastFrameOfALongRecordingIsKept) {
  AsrManager manager;
  manager.loadModels(asrtest::sharedV3Bundle());
  // 300800 samples are 235 whole frames; the second window reads frames 160 to 234.
  const std::vector<testing::ScriptedToken> script = {{10, 5, 1}, {20, 170, 1}, {30, 234, 1}};
  ArrayAudioSampleSource audio(testing::scriptedAudio(script, 300800));
  ChunkProcessor processor{audio, 300800, AppLogger("ChunkProcessor"), 2.0, 1280};
  ASRResult result = processor.process(manager, std::chrono::steady_clock::now());
  ASSERT_TRUE(result.tokenTimings);
  // `ASSERT` stops the test here, since `back()` on an empty list would be undefined.
  ASSERT_EQ(result.tokenTimings->size(), 3u);
  EXPECT_NEAR(result.tokenTimings->back().startTime, 234 * 0.08, 1e-9);
  EXPECT_EQ(result.text, testing::expectedText(script));
}

class MergeTest : public ::testing::Test {
 protected:
  // Declared before the processor that is built from it: members are constructed in this order and
  // destroyed in reverse, so the source outlives the processor.
  ArrayAudioSampleSource none_{{}};
  ChunkProcessor processor_{none_, 0, AppLogger("ChunkProcessor"), 2.0, 1280};
};

// The left list ends before frame 102, where the right one starts, so nothing is matched or
// dropped. An empty list on either side gives back the other.
TEST_F(MergeTest, ListsThatDoNotOverlapAreJoined) {
  auto merged = processor_.mergeChunks(tokens({{1, 99}, {2, 100}}), tokens({{3, 102}, {4, 103}}));
  EXPECT_EQ(ids(merged), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ids(processor_.mergeChunks({}, tokens({{3, 102}}))), (std::vector<int>{3}));
  EXPECT_EQ(ids(processor_.mergeChunks(tokens({{3, 102}}), {})), (std::vector<int>{3}));
}

TEST_F(MergeTest, ContiguousRunKeepsTheLeftTokensThenTheRightTail) {
  auto left = tokens({{1, 100}, {2, 101}, {3, 102}, {4, 103}});
  auto right = tokens({{2, 101}, {3, 102}, {4, 103}, {5, 104}, {6, 105}});
  // Makes the right copy of token 2 differ from the left one, which still has 0.5.
  right[0].confidence = 0.9f;
  auto merged = processor_.mergeChunks(left, right);
  EXPECT_EQ(ids(merged), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(merged[1].confidence, 0.5f);  // matched tokens come from the left
}

// No two neighbours on the left are neighbours on the right, so the match is the subsequence 2, 3,
// 4. The right's 9 and 8 fill the gaps between matches, where the left has nothing, and after the
// last match the right's 7 replaces the left's 5 and 6.
TEST_F(MergeTest, SubsequenceIsUsedWhenTooFewTokensAreContiguous) {
  auto left = tokens({{1, 100}, {2, 102}, {3, 104}, {4, 106}, {5, 108}, {6, 110}});
  auto right = tokens({{2, 102}, {9, 103}, {3, 104}, {8, 105}, {4, 106}, {7, 112}});
  auto merged = processor_.mergeChunks(left, right);
  EXPECT_EQ(ids(merged), (std::vector<int>{1, 2, 9, 3, 8, 4, 7}));
}

// The cut falls inside the shared stretch: the left keeps frame 100 and the right keeps frame 103,
// while 2 at frame 102 and 7 at frame 101 are both dropped.
TEST_F(MergeTest, NothingInCommonCutsAtTheMiddle) {
  auto merged = processor_.mergeChunks(tokens({{1, 100}, {2, 102}}), tokens({{7, 101}, {8, 103}}));
  EXPECT_EQ(ids(merged), (std::vector<int>{1, 8}));
}

TEST_F(MergeTest, MatchesNeedEqualIdsWithinHalfTheOverlap) {
  using Indexed = ChunkProcessor::IndexedToken;
  // The last two numbers are times at 0.08 s a frame. Frames 100 and 112 are 0.96 s apart, inside
  // the 1.0 s limit; frames 100 and 113 are 1.04 s apart, outside it. The left's 6 at frame 101 is
  // near enough to the far 5, but its id differs.
  std::vector<Indexed> left = {{0, {5, 100, 1, 1}, 8.0, 8.08}, {1, {6, 101, 1, 1}, 8.08, 8.16}};
  std::vector<Indexed> near = {{0, {5, 112, 1, 1}, 8.96, 9.04}, {1, {6, 113, 1, 1}, 9.04, 9.12}};
  std::vector<Indexed> far = {{0, {5, 113, 1, 1}, 9.04, 9.12}};
  EXPECT_EQ(ChunkProcessor::findBestContiguousPairs(left, near, 1.0), (ChunkProcessor::Pairs{{0, 0}, {1, 1}}));
  EXPECT_TRUE(ChunkProcessor::findBestContiguousPairs(left, far, 1.0).empty());
  EXPECT_TRUE(ChunkProcessor::findLongestCommonSubsequencePairs(left, far, 1.0).empty());
}

}  // namespace
}  // namespace vornic
