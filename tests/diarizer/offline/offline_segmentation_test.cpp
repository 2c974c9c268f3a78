/*
 * Runs the segmentation step on generated audio with small fixture models and checks how windows
 * are cut, batched, decoded and reported. A test builds samples, loads a model written into the
 * fixture's temporary directory, and hands both to the processor with a configuration. One kind of
 * model reacts to the signal level, which shows where a window was read from; the other returns
 * fixed scores, so the decoded probabilities can be worked out by hand. The fixed-score model
 * takes 16000 samples per window and has to be paired with the one-second configuration.
 */
#include "vornic/diarizer/offline/offline_segmentation_processor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fixture_model.h"
#include "tests/support/log_recorder.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

// A square wave of the level in each two-second block, so every window's frames show where the
// window was read from.
std::vector<float> blocks(const std::vector<float>& levels, int64_t samplesPerBlock) {
  // The sign flips from sample to sample while the magnitude stays constant within a block. Levels
  // {0.1, 0.4} with 2 samples per block give -0.1, 0.1, -0.4, 0.4.
  std::vector<float> out;
  for (float level : levels)
    for (int64_t i = 0; i < samplesPerBlock; ++i) out.push_back(i % 2 ? level : -level);
  return out;
}

// Turns a thrown exception into its message so that a test can compare the whole text. A call that
// returns normally gives an empty string, so comparing with a non-empty message also fails when
// nothing was thrown.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class OfflineSegmentationTest : public ::testing::Test {
 protected:
  vt::TempDir dir;
  // 160000 samples at 16 kHz are 10 s, so 50 frames give the 0.2 s frame duration the tests
  // expect.
  vt::OfflineFixtureSpec spec{.windowSamples = 160000, .segmentationFrames = 50};

  std::shared_ptr<Model> model(const vt::OfflineFixtureSpec& s, const std::string& name = "Segmentation") {
    return Model::load(vt::writeOfflineSegmentationModel(dir / (name + ".mlmodelc"), s));
  }
  // A model that returns the same scores for every window.
  std::shared_ptr<Model> scripted(const std::vector<float>& scores, int64_t frames, int64_t classes,
                                  const std::string& output = "segments") {
    vt::FixtureModelSpec s;
    // One stored window of scores; expand repeats it along the batch axis, so the audio influences
    // the output by its batch size alone.
    s.buffers["scores"] = {{1, frames, classes}, scores, {}};
    s.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out[")" + output + R"("] = self.scores.expand(x["audio"].size(0), )" +
               std::to_string(frames) + ", " + std::to_string(classes) + R"()
    return out
)";
    s.description.inputs = {vt::feature("audio", {-1, 1, 16000})};
    s.description.outputs = {vt::feature(output, {-1, frames, classes})};
    return Model::load(vt::writeFixtureModel(dir / (output + ".mlmodelc"), s));
  }
  static OfflineDiarizerConfig oneSecondWindows() {
    OfflineDiarizerConfig config;
    // One second is the 16000 samples the scripted model declares, and a step ratio of 1 lays
    // windows end to end, so 5 s of audio gives 5 windows.
    config.windowDuration() = 1.0;
    config.segmentationStepRatio() = 1.0;
    return config;
  }
};

TEST_F(OfflineSegmentationTest, WindowCountsAndOffsets) {
  auto segmentation = model(spec);
  OfflineSegmentationProcessor processor;
  const OfflineDiarizerConfig config;
  // Windows start every 2 s as long as the start lies inside the audio, even if the window runs
  // past its end: 10.5 s gives starts 0, 2, 4, 6, 8 and 10, hence 6.
  for (auto [seconds, windows] : {std::pair{1.0, 1}, {5.0, 3}, {10.5, 6}}) {
    SCOPED_TRACE(seconds);
    ArrayAudioSampleSource source(std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f));
    const auto out = processor.process(source, *segmentation, config);
    EXPECT_EQ(out.numChunks, windows);
    ASSERT_EQ(out.chunkOffsets.size(), static_cast<size_t>(windows));
    for (int w = 0; w < windows; ++w) EXPECT_EQ(out.chunkOffsets[w], 2.0 * w);
    EXPECT_EQ(out.numFrames, 50);
    EXPECT_EQ(out.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(out.frameDuration, 0.2);
  }
  ArrayAudioSampleSource empty(std::vector<float>{});
  EXPECT_EQ(failure([&] { processor.process(empty, *segmentation, config); }), "No speech detected in audio");
}

TEST_F(OfflineSegmentationTest, EachWindowSeesItsOwnAudioOnBothReadPaths) {
  // Blocks of 2 s: silence, quiet (local speaker 0), loud (local speaker 1), both, then again.
  const std::vector<float> levels{0.0f, 0.1f, 0.4f, 0.8f, 0.0f, 0.1f, 0.4f, 0.8f, 0.1f};
  ArrayAudioSampleSource source(blocks(levels, 32000));
  auto segmentation = model(spec);
  OfflineSegmentationProcessor processor;
  // A ratio of 0.2 makes the 10 s windows overlap by 8 s, and 1.0 makes them adjoin; the 18 s of
  // audio give 9 windows or 2.
  for (double stepRatio : {0.2, 1.0}) {
    SCOPED_TRACE(stepRatio);
    OfflineDiarizerConfig config;
    config.segmentationStepRatio() = stepRatio;
    const auto out = processor.process(source, *segmentation, config);
    for (int w = 0; w < out.numChunks; ++w)
      for (int f = 0; f < out.numFrames; ++f) {
        // Finds the block a frame lies in from the window's offset. At ratio 0.2, window 3 starts
        // at 6 s, so its frame 12 is at 8.4 s, in block 4, where the level is 0. Beyond the ninth
        // block the window has run past the recording, and silence is expected.
        const double t = out.chunkOffsets[w] + f * out.frameDuration;
        const auto block = static_cast<size_t>(t / 2.0);
        const float level = block < levels.size() ? levels[block] : 0.0f;
        const auto& a = out.speakerWeights[w][f];
        SCOPED_TRACE(::testing::Message() << "window " << w << " frame " << f);
        EXPECT_NEAR(a[0], level == 0.1f || level == 0.8f ? 1 : 0, 1e-3);
        EXPECT_NEAR(a[1], level == 0.4f || level == 0.8f ? 1 : 0, 1e-3);
        EXPECT_NEAR(a[2], 0, 1e-3);
      }
  }
}

TEST_F(OfflineSegmentationTest, ThirtyThreeWindowsAreBatchesOfThirtyTwoAndOne) {
  // 32000 samples are one 2 s step, so 33 blocks give 33 window starts, one more than a batch of
  // 32 holds.
  ArrayAudioSampleSource source(std::vector<float>(33 * 32000, 0.0f));
  OfflineSegmentationProcessor processor;
  const OfflineDiarizerConfig config;
  EXPECT_EQ(processor.process(source, *model(spec), config).numChunks, 33);
  // A rank-2 output holds one window: a batch of 32 is refused naming both shapes, where it
  // used to decode the first window and drop the other 31 silently.
  auto rankTwo = spec;
  rankTwo.rankTwoOutput = true;
  auto single = model(rankTwo, "RankTwo");
  EXPECT_EQ(failure([&] { processor.process(source, *single, config); }),
            "Processing failed: Segmentation output shape [50, 7] does not match the input batch [32, 1, 160000]");
  ArrayAudioSampleSource oneWindow(std::vector<float>(30000, 0.1f));
  const auto out = processor.process(oneWindow, *single, config);
  EXPECT_EQ(out.numChunks, 1);
  EXPECT_NEAR(out.speakerWeights[0][0][0], 1, 1e-3);
}

TEST_F(OfflineSegmentationTest, PowersetDecoding) {
  // Frame 0: classes 1 and 2 tie (lower wins); frame 1: already log-probabilities; frame 2:
  // scores spread over several classes.
  auto l = [](float p) { return std::log(p); };
  const std::vector<float> scores{0, 3, 3, 0, 0, 0, 0,  //
                                  l(0.25f), l(0.25f), l(0.25f), l(0.1f), l(0.05f), l(0.05f), l(0.05f),
                                  1, 2, 0, 0, 1.5f, 0.5f, 0};
  testing::LogRecorder log;
  auto segmentation = scripted(scores, 3, 7);
  ArrayAudioSampleSource source(std::vector<float>(16000, 0.0f));
  const auto out = OfflineSegmentationProcessor().process(source, *segmentation, oneSecondWindows());
  ASSERT_EQ(out.numChunks, 1);
  const auto& logProbs = out.logProbs[0];
  // The probabilities of frame 1 already add up to 1 (3 x 0.25 + 0.1 + 3 x 0.05), so normalising
  // must leave its logarithms unchanged.
  for (int c = 0; c < 7; ++c) EXPECT_NEAR(logProbs[1][c], scores[7 + c], 1e-6) << c;
  for (int f = 0; f < 3; ++f) {
    double total = 0;
    for (int c = 0; c < 7; ++c) total += std::exp(logProbs[f][c]);
    EXPECT_NEAR(total, 1, 1e-6);
  }
  // Activity of speaker s: the summed probability of every class holding s.
  auto p = [&](int f, int c) { return std::exp(logProbs[f][c]); };
  for (int f = 0; f < 3; ++f) {
    EXPECT_NEAR(out.speakerWeights[0][f][0], p(f, 1) + p(f, 4) + p(f, 5), 1e-6);
    EXPECT_NEAR(out.speakerWeights[0][f][1], p(f, 2) + p(f, 4) + p(f, 6), 1e-6);
    EXPECT_NEAR(out.speakerWeights[0][f][2], p(f, 3) + p(f, 5) + p(f, 6), 1e-6);
  }
  // Ties go to the lower class: frame 0 to class 1 (speech), frame 1 to class 0.
  EXPECT_TRUE(log.contains("Segmentation histogram: speechFrames=2 totalFrames=3"));
  EXPECT_TRUE(log.contains(AppLogger::Level::debug, "Segmentation timings: windows=1 "));
}

TEST_F(OfflineSegmentationTest, HandlerStopsAndOutputNames) {
  ArrayAudioSampleSource source(std::vector<float>(5 * 16000, 0.0f));
  const auto config = oneSecondWindows();
  std::vector<int> seen;
  const auto out = OfflineSegmentationProcessor().process(
      source, *scripted(std::vector<float>(14, 0.0f), 2, 7), config, [&](const SegmentationChunk& chunk) {
        seen.push_back(chunk.chunkIndex);
        return chunk.chunkIndex == 2 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
      });
  // Stopping ends the calls to the handler after window 2, but the result still covers the 5
  // windows.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(out.numChunks, 5);

  for (const char* name : {"log_probs", "scores"}) {
    const auto named = OfflineSegmentationProcessor().process(source, *scripted(std::vector<float>(14, 0.0f), 2, 7, name),
                                                              config);
    EXPECT_EQ(named.numChunks, 5) << name;
  }
  // Seven classes: the eighth is padded with zero, so no frame ever has all three speakers.
  const auto seven = OfflineSegmentationProcessor().process(source, *scripted(std::vector<float>(14, 1.0f), 2, 7), config);
  // Equal scores give each of the 7 classes 1/7, and speaker 0 belongs to classes 1, 4 and 5.
  EXPECT_NEAR(seven.speakerWeights[0][0][0], 3.0 / 7, 1e-6);
}

TEST_F(OfflineSegmentationTest, CancellationStopsBeforeTheFirstBatch) {
  std::stop_source stop;
  stop.request_stop();
  ArrayAudioSampleSource source(std::vector<float>(16000, 0.0f));
  EXPECT_THROW(OfflineSegmentationProcessor().process(source, *model(spec), OfflineDiarizerConfig{}, {}, stop.get_token()),
               OfflineCancellationError);
}

}  // namespace
}  // namespace vornic
