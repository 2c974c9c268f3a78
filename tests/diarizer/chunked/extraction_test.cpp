/*
 * Runs the two model stages of the chunked diarizer against small fixture models whose outputs can
 * be worked out by hand. Segmentation turns a padded chunk into per-frame scores and decodes the
 * best class into three speaker flags. Embedding extraction takes audio and one mask per speaker,
 * repeats both to fill the model's input and returns one vector per mask. The static fill and
 * decode helpers are also tested directly, without a model. Models are loaded once and shared, so
 * timing checks compare against a reading taken inside the test.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/fixture_diarizer.h"
#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/chunked/embedding_extractor.h"
#include "vornic/diarizer/chunked/segmentation_processor.h"
#include "vornic/diarizer/core/diarizer_error.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

class ExtractionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new vt::TempDir("vornic-extraction");
    segmentation = Model::load(vt::writeSegmentationFixture(dir->path() / "seg.mlmodelc"));
    eightClasses = Model::load(vt::writeSegmentationFixture(dir->path() / "seg8.mlmodelc", vt::kDiarizerFrames, 8));
    probe = Model::load(vt::writeProbeEmbeddingFixture(dir->path() / "probe.mlmodelc"));
  }
  // The models are released before the folder they were loaded from is deleted.
  static void TearDownTestSuite() {
    segmentation.reset();
    eightClasses.reset();
    probe.reset();
    delete dir;
  }
  // A pointer, so that the folder is created in the suite's set-up and removed in its tear-down
  // instead of living until the program's static objects are destroyed.
  static inline vt::TempDir* dir = nullptr;
  static inline std::shared_ptr<Model> segmentation, eightClasses, probe;

  // Collects one speaker's flag over the frames of the first chunk, which is the sole chunk in
  // these tests.
  static std::vector<float> column(const SpeakerActivities& s, size_t speaker) {
    std::vector<float> out;
    for (const auto& frame : s.at(0)) out.push_back(frame[speaker]);
    return out;
  }
};

TEST_F(ExtractionTest, ShortChunkIsZeroPaddedAndDecoded) {
  // 100,000 samples at speaker 0's level: frames 0..369 lie wholly inside, the rest in the padding.
  auto audio = vt::levelRecording({{0.1, 370}});
  audio.resize(100000, 0.1f);
  const auto out = SegmentationProcessor().getSegments(audio, *segmentation, 160000);
  ASSERT_EQ(out.segments.size(), 1u);
  ASSERT_EQ(out.segments[0].size(), static_cast<size_t>(vt::kDiarizerFrames));
  const auto s0 = column(out.segments, 0);
  // Activity is 0 or 1, so the sum counts speaker 0's active frames; the two lookups below fix
  // where they end.
  EXPECT_EQ(std::accumulate(s0.begin(), s0.end(), 0.0f), 370.0f);
  EXPECT_EQ(s0[369], 1.0f);
  EXPECT_EQ(s0[371], 0.0f);
  EXPECT_TRUE(out.featureProvider->has("segments"));

  // Level 0.5 is class 5: speakers 0 and 2.
  const auto both = SegmentationProcessor().getSegments(vt::levelRecording({{0.5, 589}}), *segmentation, 160000);
  EXPECT_EQ(both.segments[0][10], (std::vector<float>{1, 0, 1}));
}

TEST_F(ExtractionTest, PowersetDecodingTable) {
  // One frame per class, then a frame of equal scores (class 0) and a frame whose best is the last of two equals.
  std::vector<float> scores;
  // Scores lie frame by frame, seven per frame: 7 one-hot frames and the 2 tie frames give 63
  // values, decoded as 9 frames.
  for (int c = 0; c < 7; ++c)
    for (int k = 0; k < 7; ++k) scores.push_back(k == c ? 1.0f : 0.0f);
  for (int k = 0; k < 7; ++k) scores.push_back(0.5f);
  // Classes 2 and 6 tie at 1.0 and the lower index wins, so the result is {0, 1, 0} for class 2
  // and not {0, 1, 1} for class 6.
  for (int k = 0; k < 7; ++k) scores.push_back(k == 2 || k == 6 ? 1.0f : 0.0f);
  const auto d = SegmentationProcessor::powersetDecode(scores, 9, 7)[0];
  // Class 0 is silence, 1 to 3 are single speakers, and 4 to 6 are the pairs 0+1, 0+2 and 1+2.
  // Three speakers at once have no class.
  const std::vector<std::vector<float>> expected{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0},
                                                 {1, 0, 1}, {0, 1, 1}, {0, 0, 0}, {0, 1, 0}};
  EXPECT_EQ(d, expected);
}

TEST_F(ExtractionTest, BestClassOutsideThePowersetTableIsRefused) {
  try {
    // Level 0.7 makes class 7 the best one, while the table ends at class 6. The eight-class model
    // is needed to get there.
    SegmentationProcessor().getSegments(vt::levelRecording({{0.7, 589}}), *eightClasses, 160000);
    FAIL() << "class 7 decoded";
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
    EXPECT_NE(std::string(e.what()).find("best class 7"), std::string::npos) << e.what();
  }
  // Eight classes but every best class inside the table decode normally.
  EXPECT_NO_THROW(SegmentationProcessor().getSegments(vt::levelRecording({{0.3, 589}}), *eightClasses, 160000));
}

TEST_F(ExtractionTest, MissingSegmentsOutput) {
  vt::FixtureModelSpec spec;
  // The model itself runs and returns a tensor of the usual shape under another name, so the error
  // has to come from looking up the output.
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["logits"] = torch.zeros(1, 589, 7)
    return out
)";
  spec.description.inputs = {vt::feature("audio", {1, 1, 160000})};
  spec.description.outputs = {vt::feature("logits", {1, 589, 7})};
  auto model = Model::load(vt::writeFixtureModel(dir->path() / "nosegments.mlmodelc", spec));
  try {
    SegmentationProcessor().getSegments(std::vector<float>(10, 0), *model, 160000);
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_STREQ(e.what(), "Processing failed: Missing segments output from segmentation model");
  }
}

TEST_F(ExtractionTest, WaveformAndMaskRepeatFill) {
  std::vector<float> audio(40000);
  std::iota(audio.begin(), audio.end(), 1.0f);
  // Three rows of 160,000 samples, the shape of the embedding model's waveform input.
  std::vector<float> buffer(480000, -1.0f);
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  EmbeddingExtractor::fillWaveformBuffer(audio, buffer.data());
  // 40,000 samples fit four times into the first row; position 123456, for example, holds
  // audio[3456]. The next row must stay empty.
  for (size_t s : {0u, 39999u, 40000u, 123456u, 159999u}) EXPECT_EQ(buffer[s], audio[s % 40000]) << s;
  EXPECT_EQ(buffer[160000], 0.0f);

  // Longer audio runs on into the second row; no repetition.
  std::vector<float> longAudio(200000, 2.0f);
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  EmbeddingExtractor::fillWaveformBuffer(longAudio, buffer.data());
  EXPECT_EQ(buffer[199999], 2.0f);
  EXPECT_EQ(buffer[200000], 0.0f);
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  EmbeddingExtractor::fillWaveformBuffer({}, buffer.data());
  EXPECT_EQ(buffer[0], 0.0f);

  // A quarter of the 160,000-sample window covers a quarter of the frames: 589 * 40000 / 160000 =
  // 147.25, giving 147. Longer audio is capped at 589.
  EXPECT_EQ(EmbeddingExtractor::coveredFrames(589, 40000), 147);
  EXPECT_EQ(EmbeddingExtractor::coveredFrames(589, 160000), 589);
  EXPECT_EQ(EmbeddingExtractor::coveredFrames(589, 480000), 589);
  EXPECT_EQ(EmbeddingExtractor::coveredFrames(589, 0), 0);

  // Each mask value equals its own index, so a wrong source frame shows at once: row[300] must be
  // 6 and row[588] must be 0 again.
  std::vector<float> mask(589);
  std::iota(mask.begin(), mask.end(), 0.0f);
  std::vector<float> row(589, -1.0f);
  EmbeddingExtractor::fillMaskRow(mask, 147, row.data());
  for (size_t f : {0u, 146u, 147u, 300u, 588u}) EXPECT_EQ(row[f], mask[f % 147]) << f;
  EmbeddingExtractor::fillMaskRow(mask, 589, row.data());
  EXPECT_EQ(row, mask);
  // The row still holds the full mask from the call before, so zero covered frames must actively
  // clear it, not merely skip the copy.
  EmbeddingExtractor::fillMaskRow(mask, 0, row.data());
  EXPECT_EQ(row, std::vector<float>(589, 0.0f));
}

TEST_F(ExtractionTest, EmbeddingsPerMaskWithThresholdAndRepeats) {
  EmbeddingExtractor extractor(probe);
  EXPECT_TRUE(extractor.getEmbeddings(std::vector<float>(100, 1), {}, 10).empty());

  // 40,000 samples of 1: the row holds them four times, a full mask stays full (147 repeated).
  std::vector<float> ones(589, 1.0f);
  std::vector<float> silent(589, 0.0f);
  // The model's accumulated inference time serves as a call detector: it grows when the model runs
  // and stays exactly equal when it does not.
  const double before = probe->inferenceSeconds();
  // The silent mask comes first to show that it keeps its place in the result: vector i belongs to
  // mask i even when a mask is below the threshold.
  auto e = extractor.getEmbeddings(std::vector<float>(40000, 1.0f), {silent, ones}, 10);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], std::vector<float>(256, 0.0f));
  EXPECT_EQ(e[1][0], 589.0f);     // mask row sum
  EXPECT_EQ(e[1][1], 160000.0f);  // waveform row 0 sum
  EXPECT_EQ(e[1][2], 0.0f);       // row 1 empty
  EXPECT_EQ(e[1][3], 0.0f);       // only the first mask row is filled
  EXPECT_GT(probe->inferenceSeconds(), before);

  // The activity threshold: 9.9 gives zeros without a model call, exactly 10 runs the model.
  std::vector<float> low(589, 0.0f), exact(589, 0.0f);
  // Activity is the sum of the mask, not the number of active frames: 99 frames of 0.1 fall short
  // while 10 frames of 1 are enough.
  for (int i = 0; i < 99; ++i) low[static_cast<size_t>(i)] = 0.1f;
  for (int i = 0; i < 10; ++i) exact[static_cast<size_t>(i)] = 1.0f;
  const double mark = probe->inferenceSeconds();
  EXPECT_EQ(extractor.getEmbeddings(std::vector<float>(160000, 1.0f), {low}, 10)[0], std::vector<float>(256, 0.0f));
  EXPECT_EQ(probe->inferenceSeconds(), mark);
  EXPECT_EQ(extractor.getEmbeddings(std::vector<float>(160000, 1.0f), {exact}, 10)[0][0], 10.0f);
}

TEST_F(ExtractionTest, MasksOfAnotherLengthAreRefused) {
  // Before: only the first mask's length was checked, and a shorter later mask was read past its end.
  EmbeddingExtractor extractor(probe);
  // The short mask sums to 100, far above the threshold of 10, so it cannot be passed over as
  // silent before its length matters.
  std::vector<float> full(589, 1.0f), shorter(100, 1.0f);
  EXPECT_THROW(extractor.getEmbeddings(std::vector<float>(160000, 1.0f), {full, shorter}, 10), DiarizerError);
}

TEST_F(ExtractionTest, MissingEmbeddingOutputGivesZeros) {
  vt::FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["other"] = torch.ones(3, 256)
    return out
)";
  spec.description.inputs = {vt::feature("waveform", {3, 160000}), vt::feature("mask", {3, 589})};
  spec.description.outputs = {vt::feature("other", {3, 256})};
  // Expects 256 zeros and no exception, unlike segmentation, where a missing output throws.
  EmbeddingExtractor extractor(Model::load(vt::writeFixtureModel(dir->path() / "noembedding.mlmodelc", spec)));
  EXPECT_EQ(extractor.getEmbeddings(std::vector<float>(10, 1), {std::vector<float>(589, 1)}, 10)[0],
            std::vector<float>(256, 0.0f));
}

}  // namespace
}  // namespace vornic
