#include "vornic/asr/parakeet/tdt_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fixture_transducer.h"
#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

using testing::FrameSlot;

constexpr int kHidden = 16;
constexpr int kBlank = 8192;

// Decoder and joint fixtures fed with hand-made encoder frames.
class TdtDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    testing::FixtureTransducerSpec spec;
    spec.encoderHidden = kHidden;
    spec.levelScale = 1.0;
    testing::writeFixtureDecoder(*dir_ / "Decoder.mlmodelc", spec);
    testing::writeFixtureJoint(*dir_ / "JointDecision.mlmodelc", spec);
    decoder_ = Model::load(*dir_ / "Decoder.mlmodelc");
    joint_ = Model::load(*dir_ / "JointDecision.mlmodelc");
  }
  static void TearDownTestSuite() {
    decoder_.reset();
    joint_.reset();
    delete dir_;
  }

  ASRConfig config() const {
    ASRConfig c;
    c.encoderHiddenSize = kHidden;
    return c;
  }

  struct Run {
    int frames = 20;
    std::map<int, std::vector<FrameSlot>> slots;
    int length = -1;  // encoder length; default frames
    int actual = -1;  // actual audio frames; default frames
    int context = 0;
    bool last = false;
    int offset = 0;
    std::optional<TdtStreamWindow> stream;  // a window of a stream in place of context and last
  };

  TdtHypothesis decode(const Run& run, TdtDecoderState& state, const ASRConfig* cfg = nullptr) {
    auto values = testing::encoderFrames(kHidden, run.frames, run.slots);
    MultiArray encoder = MultiArray::fromFloats(values, {1, kHidden, run.frames});
    TdtDecoderV3 decoder(cfg ? *cfg : config());
    const int length = run.length < 0 ? run.frames : run.length;
    const int actual = run.actual < 0 ? run.frames : run.actual;
    if (run.stream)
      return decoder.decodeWithTimings(encoder, length, actual, *decoder_, *joint_, state, *run.stream, run.offset);
    return decoder.decodeWithTimings(encoder, length, actual, *decoder_, *joint_, state, run.context, run.last,
                                     run.offset);
  }

  // Decoder runs since the state was zeroed (the fixture decoder counts them in h[0]).
  static int decoderRuns(const TdtDecoderState& state) { return static_cast<int>(state.hiddenState.floatAt(0)); }

  // One token per frame (ids 100 + frame), each moving one frame.
  static std::map<int, std::vector<FrameSlot>> everyFrame(int frames) {
    std::map<int, std::vector<FrameSlot>> slots;
    for (int f = 0; f < frames; ++f) slots[f] = {{100 + f, 1}};
    return slots;
  }

  static testing::TempDir* dir_;
  static std::shared_ptr<Model> decoder_;
  static std::shared_ptr<Model> joint_;
};

testing::TempDir* TdtDecoderTest::dir_ = nullptr;
std::shared_ptr<Model> TdtDecoderTest::decoder_;
std::shared_ptr<Model> TdtDecoderTest::joint_;

TEST_F(TdtDecoderTest, EncoderLengthBelowTwoRunsNothing) {
  TdtDecoderState state(2);
  state.timeJump = 4;
  Run run;
  run.slots = everyFrame(20);
  run.length = 1;
  auto hyp = decode(run, state);
  EXPECT_TRUE(hyp.isEmpty());
  EXPECT_EQ(decoderRuns(state), 0);
  EXPECT_EQ(state.timeJump, 4);
  EXPECT_FALSE(state.lastToken);
}

TEST_F(TdtDecoderTest, FreshStateIsPrimedOnBlankThenFedEachToken) {
  TdtDecoderState state(2);
  state.hiddenState.setFloat(5, 3.0f);  // stale values are zeroed by priming
  Run run;
  run.slots = {{2, {{11, 2}}}, {4, {{12, 3}}}, {7, {{13, 1}}}};
  run.offset = 100;
  auto hyp = decode(run, state);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{11, 12, 13}));
  EXPECT_EQ(hyp.timestamps, (std::vector<int>{102, 104, 107}));
  EXPECT_EQ(hyp.tokenDurations, (std::vector<int>{2, 3, 1}));
  ASSERT_EQ(hyp.tokenConfidences.size(), 3u);
  EXPECT_FLOAT_EQ(hyp.tokenConfidences[0], testing::scriptedTokenProbability(11));
  EXPECT_FLOAT_EQ(hyp.score, testing::scriptedTokenProbability(11) + testing::scriptedTokenProbability(12) +
                                 testing::scriptedTokenProbability(13));
  EXPECT_EQ(hyp.lastToken, 13);
  EXPECT_EQ(decoderRuns(state), 4);  // priming + one run per token
  EXPECT_EQ(state.hiddenState.floatAt(5), 0.0f);
  EXPECT_EQ(state.cellState.floatAt(0), 13.0f);
  EXPECT_EQ(state.lastToken, 13);
  EXPECT_TRUE(state.predictorOutput);
  EXPECT_EQ(state.timeJump, 0);  // ended exactly at T
  ASSERT_TRUE(hyp.decState);
  EXPECT_FALSE(hyp.decState->predictorOutput);
  EXPECT_TRUE(hyp.decState->hiddenState.sameObject(state.hiddenState));
}

// A state carried into the next window used to lose its decoder output, so the decoder was fed
// the last token a second time and its state advanced twice.
TEST_F(TdtDecoderTest, CarriedStateDoesNotFeedTheLastTokenAgain) {
  TdtDecoderState state(2);
  Run first;
  first.slots = {{1, {{21, 1}}}, {3, {{22, 1}}}};
  first.frames = 10;
  decode(first, state);
  ASSERT_EQ(decoderRuns(state), 3);
  ASSERT_TRUE(state.predictorOutput);

  Run second;
  second.frames = 10;
  second.slots = {{2, {{23, 1}}}};
  second.context = 1;  // time jump 0 plus one frame of context
  auto hyp = decode(second, state);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{23}));
  EXPECT_EQ(decoderRuns(state), 4);
}

TEST_F(TdtDecoderTest, StartFrameFollowsTimeJumpAndContext) {
  struct Case {
    std::optional<int> timeJump;
    int context;
    int firstFrame;
  };
  for (const Case& c : {Case{0, 0, 25}, Case{3, -5, 0}, Case{std::nullopt, 4, 4}, Case{2, 1, 3}}) {
    TdtDecoderState state(2);
    state.timeJump = c.timeJump;
    Run run;
    run.frames = 40;
    run.slots = everyFrame(40);
    run.context = c.context;
    auto hyp = decode(run, state);
    ASSERT_FALSE(hyp.isEmpty());
    EXPECT_EQ(hyp.timestamps.front(), c.firstFrame) << "context " << c.context;
  }
}

TEST_F(TdtDecoderTest, StartAtOrPastTheLimitLeavesTheStateAlone) {
  TdtDecoderState state(2);
  state.timeJump = 6;
  Run run;
  run.slots = everyFrame(20);
  run.actual = 6;
  auto hyp = decode(run, state);
  EXPECT_TRUE(hyp.isEmpty());
  EXPECT_EQ(state.timeJump, 6);
  EXPECT_EQ(decoderRuns(state), 0);

  TdtDecoderState fresh(2);
  run.context = -1;
  run.actual = -1;
  EXPECT_THAT([&] { decode(run, fresh); },
              ::testing::ThrowsMessage<ASRError>(::testing::HasSubstr("Encoder frame index out of range: -1")));
}

TEST_F(TdtDecoderTest, DurationsAndBlanksMoveTheFrame) {
  TdtDecoderState state(2);
  Run run;
  run.frames = 30;
  // Blank with duration 0 moves one frame, blank with duration 3 moves three; a token with
  // duration 0 keeps its frame and the next token there is recorded with duration 1.
  run.slots = {{0, {{kBlank, 0}}}, {1, {{kBlank, 3}}}, {2, {{90, 1}}}, {4, {{31, 0}, {32, 0}, {33, 2}}},
               {8, {{34, 4}}}};
  auto hyp = decode(run, state);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{31, 32, 34}));
  EXPECT_EQ(hyp.timestamps, (std::vector<int>{4, 4, 8}));
  EXPECT_EQ(hyp.tokenDurations, (std::vector<int>{0, 1, 4}));
}

TEST_F(TdtDecoderTest, OneSymbolPerStepForcesTheNextFrame) {
  ASRConfig cfg = config();
  cfg.tdtConfig.maxSymbolsPerStep = 1;
  TdtDecoderState state(2);
  Run run;
  run.slots = {{7, {{40, 2}}}, {9, {{41, 1}}}, {10, {{42, 1}}}};
  auto hyp = decode(run, state, &cfg);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{40, 42}));
  EXPECT_EQ(hyp.timestamps, (std::vector<int>{7, 10}));
}

TEST_F(TdtDecoderTest, TokenReachingTheLimitIsDroppedAndTheJumpCarried) {
  TdtDecoderState state(2);
  Run run;
  run.frames = 20;
  run.actual = 18;
  run.slots = {{10, {{50, 2}}}, {17, {{51, 1}}}};
  auto hyp = decode(run, state);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{50}));
  EXPECT_EQ(state.timeJump, 0);

  // A blank of three frames from frame 17 ends the main loop at 20 with T 18.
  TdtDecoderState other(2);
  run.slots = {{15, {{52, 2}}}, {17, {{kBlank, 3}}}};
  hyp = decode(run, other);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{52}));
  EXPECT_EQ(other.timeJump, 2);
}

// A live window stops at the end of its chunk while its audio goes on into the next window's.
TEST_F(TdtDecoderTest, StreamWindowStopsAtItsEmissionEndAndTheNextResumesThere) {
  TdtDecoderState state(2);
  Run run;
  run.frames = 30;
  run.stream = TdtStreamWindow{0, 18, false};
  run.slots = {{10, {{50, 1}}}, {17, {{51, 3}}}, {21, {{52, 1}}}};
  auto hyp = decode(run, state);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{50, 51})) << "a token whose duration runs past the end is kept";
  EXPECT_EQ(state.timeJump, 2);

  // The next window starts at frame 8 of this one; its context ends at frame 18.
  Run next;
  next.frames = 22;
  next.stream = TdtStreamWindow{10, std::nullopt, false};
  next.offset = 8;
  next.slots = {{9, {{49, 1}}}, {13, {{52, 1}}}};
  hyp = decode(next, state);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{52}));
  EXPECT_EQ(hyp.timestamps, (std::vector<int>{21}));

  // A window that ends before the carried position hands the rest of the jump on.
  TdtDecoderState jumped(2);
  jumped.timeJump = 5;
  Run shortWindow;
  shortWindow.slots = everyFrame(20);
  shortWindow.stream = TdtStreamWindow{0, 3, false};
  EXPECT_TRUE(decode(shortWindow, jumped).isEmpty());
  EXPECT_EQ(jumped.timeJump, 2);
}

// Before: a window of a stream took the end of its audio for the end of the stream (a token
// running past it was dropped, and the next window resumed after it), started 25 frames after
// its seam when it had no context frames, skipped the end-of-stream pass when it started past
// its last frame, and stopped past the token where the token cap broke.
TEST_F(TdtDecoderTest, StreamWindowTellsTheEndOfItsAudioFromTheEndOfTheStream) {
  {
    SCOPED_TRACE("the stream goes on past the window's audio");
    TdtDecoderState state(2);
    Run run;
    run.slots = {{19, {{60, 2}}}};
    run.stream = TdtStreamWindow{0, std::nullopt, false};
    EXPECT_TRUE(decode(run, state).isEmpty()) << "held until the audio shows whether the stream ends within it";
    EXPECT_EQ(state.timeJump, 1);
    EXPECT_EQ(decoderRuns(state), 1) << "not fed to the decoder yet";
    // No context frames: the next window resumes at its frame 0 plus the jump, not at 25, and
    // emits the held token first, on its own frame.
    Run next;
    next.frames = 40;
    next.slots = everyFrame(40);
    next.stream = TdtStreamWindow{0, 30, false};
    const auto hyp = decode(next, state);
    ASSERT_GE(hyp.ySequence.size(), 2u);
    EXPECT_EQ(hyp.ySequence[0], 60);
    EXPECT_EQ(hyp.timestamps[0], -1);
    EXPECT_EQ(hyp.tokenDurations[0], 2);
    EXPECT_EQ(hyp.ySequence[1], 101);
    EXPECT_EQ(hyp.timestamps[1], 1);
    EXPECT_FALSE(state.heldToken);
  }
  {
    SCOPED_TRACE("the stream ends with the window's audio, in the next window's chunk");
    TdtDecoderState state(2);
    Run run;
    run.slots = {{18, {{61, 2}}}};
    run.stream = TdtStreamWindow{0, 19, true};
    EXPECT_TRUE(decode(run, state).isEmpty()) << "dropped as at the end of a whole recording";
    EXPECT_EQ(state.timeJump, 1);
    // The last window (frames 10 to 19) starts past its last frame and still runs the
    // end-of-stream pass, which finds the token on frame T - 2 and stamps it T - 1.
    Run last;
    last.frames = 10;
    last.offset = 10;
    last.slots = {{8, {{61, 2}}}};
    last.stream = TdtStreamWindow{9, std::nullopt, true};
    const auto hyp = decode(last, state);
    EXPECT_EQ(hyp.ySequence, (std::vector<int>{61}));
    EXPECT_EQ(hyp.timestamps, (std::vector<int>{19}));
    EXPECT_FALSE(state.timeJump);
  }
  {
    SCOPED_TRACE("the token cap");
    ASRConfig cfg = config();
    cfg.tdtConfig.maxTokensPerChunk = 3;
    TdtDecoderState state(2);
    Run run;
    run.frames = 12;
    run.slots = everyFrame(10);
    run.stream = TdtStreamWindow{0, std::nullopt, true};
    EXPECT_EQ(decode(run, state, &cfg).ySequence, (std::vector<int>{100, 101, 102}));
    EXPECT_EQ(state.timeJump, 3 - 12) << "stopped before the fourth token, without the end-of-stream pass";
    // A further call over the same frames goes on from that token.
    run.stream->resumeFrame = 12;
    EXPECT_EQ(decode(run, state, &cfg).ySequence, (std::vector<int>{103, 104, 105}));
  }
}

// Before: a stream window kept a token running past its audio though the stream then ended within it.
TEST_F(TdtDecoderTest, TokenRunningPastAWindowsAudioEndsAsInTheWholeRecording) {
  // The whole recording drops such a token; its end-of-stream pass finds it again only on the
  // last two frames, stamped on the last. Windows of frames [begin, audioEnd) whose emission
  // ends at emissionEnd, each resuming where the one before ended; the last ends the stream,
  // holding at least its last two frames.
  struct Window {
    int begin, emissionEnd, audioEnd;
  };
  struct Case {
    const char* name;
    int frame, durationClass;
    std::vector<Window> windows;
  };
  for (const Case& c : {
           Case{"ends before the stream: emitted by the next window", 19, 2, {{0, 20, 20}, {20, 24, 24}}},
           Case{"reaches the end from frame T - 2: found by the end pass", 19, 2, {{0, 20, 20}, {19, 21, 21}}},
           Case{"reaches the end from frame T - 4: dropped", 18, 4, {{0, 20, 20}, {20, 22, 22}}},
           Case{"held through a shorter window, then emitted", 19, 4, {{0, 20, 20}, {20, 21, 21}, {21, 24, 24}}},
           Case{"held through a shorter window, then dropped", 19, 4, {{0, 20, 20}, {20, 21, 21}, {21, 23, 23}}},
           Case{"right context shorter than the token", 19, 3, {{0, 20, 21}, {20, 22, 22}}},
       }) {
    SCOPED_TRACE(c.name);
    const std::map<int, std::vector<FrameSlot>> slots = {{5, {{40, 2}}}, {c.frame, {{60, c.durationClass}}}};
    TdtDecoderState whole(2);
    Run recording;
    recording.frames = c.windows.back().audioEnd;
    recording.slots = slots;
    recording.last = true;
    const auto expected = decode(recording, whole);

    TdtDecoderState state(2);
    std::vector<int> tokens, stamps;
    int resume = 0;
    for (size_t i = 0; i < c.windows.size(); ++i) {
      const Window& w = c.windows[i];
      const bool last = i + 1 == c.windows.size();
      Run run;
      run.frames = w.audioEnd - w.begin;
      for (const auto& [frame, list] : slots)
        if (frame >= w.begin && frame < w.audioEnd) run.slots[frame - w.begin] = list;
      run.offset = w.begin;
      run.stream =
          TdtStreamWindow{resume - w.begin, last ? std::nullopt : std::optional<int>(w.emissionEnd - w.begin), last};
      const auto hyp = decode(run, state);
      tokens.insert(tokens.end(), hyp.ySequence.begin(), hyp.ySequence.end());
      stamps.insert(stamps.end(), hyp.timestamps.begin(), hyp.timestamps.end());
      resume = w.emissionEnd;
    }
    EXPECT_EQ(tokens, expected.ySequence);
    EXPECT_EQ(stamps, expected.timestamps);
    EXPECT_FALSE(state.heldToken);
  }
}

TEST_F(TdtDecoderTest, TokenLimitEndsTheMainLoopButNotTheFlush) {
  ASRConfig cfg = config();
  cfg.tdtConfig.maxTokensPerChunk = 3;
  TdtDecoderState state(2);
  Run run;
  run.frames = 12;
  run.slots = everyFrame(10);
  auto hyp = decode(run, state, &cfg);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{100, 101, 102}));
  EXPECT_EQ(state.timeJump, 4 - 12);  // ended at frame 4, before T

  TdtDecoderState last(2);
  run.last = true;
  run.slots[11] = {{60, 1}};
  hyp = decode(run, last, &cfg);
  // The flush looks at min(C-1, q) = 4, then T-1 = 11, and stamps with min(T-1, q).
  ASSERT_GE(hyp.ySequence.size(), 5u);
  EXPECT_EQ(std::vector<int>(hyp.ySequence.begin(), hyp.ySequence.begin() + 5),
            (std::vector<int>{100, 101, 102, 104, 60}));
  EXPECT_EQ(hyp.timestamps[3], 4);
  EXPECT_EQ(hyp.timestamps[4], 5);
  EXPECT_FALSE(last.timeJump);
  EXPECT_FALSE(last.predictorOutput);
}

TEST_F(TdtDecoderTest, FlushRecoversATokenAtTheLastFrame) {
  TdtDecoderState state(2);
  Run run;
  run.frames = 20;
  run.actual = 16;
  run.last = true;
  run.offset = 50;
  run.slots = {{3, {{70, 2}}}, {15, {{71, 1}}}};
  auto hyp = decode(run, state);
  EXPECT_EQ(hyp.ySequence, (std::vector<int>{70, 71}));
  EXPECT_EQ(hyp.timestamps, (std::vector<int>{53, 65}));  // flush stamps T - 1 + offset
  EXPECT_FALSE(state.timeJump);
  EXPECT_EQ(state.lastToken, 71);
}

TEST_F(TdtDecoderTest, ProbabilitiesAreClampedIntoConfidences) {
  TdtDecoderState state(2);
  Run run;
  run.slots = {{1, {{80, 1, std::nanf("")}}}, {2, {{81, 1, 1.5f}}}, {3, {{82, 1, -0.2f}}}, {4, {{83, 1, 0.25f}}}};
  auto hyp = decode(run, state);
  EXPECT_EQ(hyp.tokenConfidences, (std::vector<float>{0.0f, 1.0f, 0.0f, 0.25f}));
}

TEST_F(TdtDecoderTest, DurationClassOutsideTheBinsFails) {
  TdtDecoderState state(2);
  Run run;
  run.slots = {{1, {{80, 5}}}};
  EXPECT_THAT([&] { decode(run, state); },
              ::testing::ThrowsMessage<ASRError>(
                  ::testing::StrEq("ASR processing failed: Duration bin index out of range: 5")));
}

TEST_F(TdtDecoderTest, PunctuationIsNotCarriedAsCachedOutput) {
  TdtDecoderState state(2);
  Run run;
  run.slots = {{1, {{7883, 1}}}};
  decode(run, state);
  EXPECT_EQ(state.lastToken, 7883);
  EXPECT_FALSE(state.predictorOutput);
}

TEST_F(TdtDecoderTest, StateResetAndUpdate) {
  TdtDecoderState state(1);
  EXPECT_EQ(state.hiddenState.shape(), (std::vector<int64_t>{1, 1, 640}));
  state.hiddenState.setFloat(3, 1.0f);
  state.lastToken = 4;
  state.timeJump = 2;
  state.predictorOutput = MultiArray({1, 640, 1}, MultiArrayDataType::Float32);
  TdtDecoderState copy = state;
  copy.reset();
  EXPECT_EQ(state.hiddenState.floatAt(3), 0.0f);  // arrays are shared with copies
  EXPECT_FALSE(copy.lastToken || copy.timeJump || copy.predictorOutput);

  DictionaryFeatureProvider output;
  MultiArray h({1, 1, 640}, MultiArrayDataType::Float32);
  output.set("h_out", h);
  copy.update(output);
  EXPECT_TRUE(copy.hiddenState.sameObject(h));
  EXPECT_TRUE(copy.cellState.sameObject(state.cellState));
}

TEST(TdtDecoderV2Test, ForcesBlank1024) {
  ASRConfig given;
  given.streamingThreshold = 5;
  given.streamingEnabled = false;
  given.encoderHiddenSize = 512;
  TdtDecoderV2 v2(given);
  EXPECT_EQ(v2.config.tdtConfig.blankId, 1024);
  EXPECT_EQ(v2.config.streamingThreshold, 480000);
  EXPECT_TRUE(v2.config.streamingEnabled);
  EXPECT_EQ(v2.config.encoderHiddenSize, 512);
  given.tdtConfig.blankId = 1024;
  EXPECT_EQ(TdtDecoderV2(given).config, given);
}

}  // namespace
}  // namespace vornic
