/*
 * Runs the keyword spotter on small fixture models whose audio scripts which piece sounds in which
 * frame, so exact scores and times can be expected. Audio is cut into overlapping chunks, each
 * chunk goes through the models, the tables are joined, and the search looks for each term's CTC
 * ids in the result. The static helpers for chunking, joining and log-softmax are checked alone
 * first, then the whole path. Many cases share one spotter that is built on first use.
 */
#include "vornic/asr/vocabulary/ctc_keyword_spotter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fixture_ctc_spotter.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_types.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::ThrowsMessage;
using testing::FixtureCtcSpotterSpec;

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Fixture models are written and loaded once per fixture description for the whole program.
CtcModels fixtureModels(const FixtureCtcSpotterSpec& spec = {}) {
  // The directory is static and is finished before any static spotter built from it, so it is
  // destroyed after that spotter. The counter gives each call its own folder (m0, m1, ...), so two
  // specs never overwrite each other.
  static testing::TempDir dir("vornic-ctc-fixture");
  static int next = 0;
  const fs::path folder = dir / ("m" + std::to_string(next++));
  testing::writeFixtureCtcSpotterRepository(folder, spec);
  return CtcModels::loadDirect(folder);
}

// 1024 is the blank id, the column after the 1024 vocabulary pieces, which makes the rows 1025
// wide.
const CtcKeywordSpotter& defaultSpotter() {
  static const CtcKeywordSpotter spotter(fixtureModels(), 1024);
  return spotter;
}

// One id per letter: 6 stands three times, for each "e".
const std::vector<int> kKubernetes = {38, 22, 3, 6, 19, 15, 6, 21, 6, 20};

// A chunk holds 240000 samples (15 s at 16 kHz) and the next starts 208000 later, which leaves
// 32000 samples (2 s) shared. A single sample over the limit opens a second chunk, while 448000 =
// 208000 + 240000 ends exactly with the second and needs no third.
TEST(CtcKeywordSpotterTest, ChunkRanges) {
  EXPECT_EQ(CtcKeywordSpotter::chunkRanges(240000), (Ranges{{0, 240000}}));
  EXPECT_EQ(CtcKeywordSpotter::chunkRanges(240001), (Ranges{{0, 240000}, {208000, 240001}}));
  EXPECT_EQ(CtcKeywordSpotter::chunkRanges(480000), (Ranges{{0, 240000}, {208000, 448000}, {416000, 480000}}));
  EXPECT_EQ(CtcKeywordSpotter::chunkRanges(448000), (Ranges{{0, 240000}, {208000, 448000}}));
}

TEST(CtcKeywordSpotterTest, ChunksAverageTheFramesOfTheirOverlap) {
  auto table = [](int frames, float value) { return CtcLogProbTable(frames, std::vector<float>{value, value}); };
  // Two shared seconds give 2 / 0.08 = 25 frames, and 2 / (15 / 188) = 25.07 also comes to 25. The
  // joined table has 100 + 60 - 25 = 135 rows, and rows 75 to 99 hold the mean of -1 and -3.
  for (double d : {0.08, 15.0 / 188.0}) {
    const auto joined = CtcKeywordSpotter::joinChunks({table(100, -1), table(60, -3)}, d);
    ASSERT_EQ(joined.size(), 135u) << d;  // 25 frames shared
    EXPECT_EQ(joined[74][0], -1.0f);
    EXPECT_EQ(joined[75][0], -2.0f);
    EXPECT_EQ(joined[99][1], -2.0f);
    EXPECT_EQ(joined[100][0], -3.0f);
  }
  // A chunk shorter than the overlap is averaged into the end and adds nothing.
  EXPECT_EQ(CtcKeywordSpotter::joinChunks({table(100, -1), table(10, -3)}, 0.08).size(), 100u);
  // Frames longer than the overlap: the chunks are simply joined.
  EXPECT_EQ(CtcKeywordSpotter::joinChunks({table(4, -1), table(3, -3), {}}, 2.5), (CtcLogProbTable{
      {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-3, -3}, {-3, -3}, {-3, -3}}));
}

TEST(CtcKeywordSpotterTest, LogSoftmaxWithTemperatureAndBlankBias) {
  const CtcLogProbTable raw = {{2, 4, 6, 8}, {}, {0, 0, 0, 0}};
  const auto plain = CtcKeywordSpotter::applyLogSoftmax(raw, 3, 1, 0);
  const auto halved = CtcKeywordSpotter::applyLogSoftmax({{1, 2, 3, 4}}, 3, 1, 0);
  // Temperature 2 divides {2, 4, 6, 8} into {1, 2, 3, 4} before the softmax, so both calls must
  // agree exactly.
  EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(raw, 3, 2, 0)[0], halved[0]);
  EXPECT_THAT(plain[2], ElementsAre(FloatEq(-std::log(4.0f)), FloatEq(-std::log(4.0f)), FloatEq(-std::log(4.0f)),
                                    FloatEq(-std::log(4.0f))));
  EXPECT_TRUE(plain[1].empty());
  // The bias is taken off the blank after normalisation, so the other columns keep their values
  // and a biased row no longer sums to probability one.
  const auto biased = CtcKeywordSpotter::applyLogSoftmax(raw, 3, 1, 1);
  for (size_t r : {0u, 2u}) {
    EXPECT_EQ(biased[r][3], plain[r][3] - 1) << r;
    EXPECT_EQ(biased[r][2], plain[r][2]);
  }
  // A blank id outside the row, here 4 in a row of four or -1, leaves the table without bias.
  EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(raw, 4, 1, 1), plain);
  EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(raw, -1, 1, 1), plain);
}

TEST(CtcKeywordSpotterTest, OnePassKeepsTheFramesOfRealAudio) {
  const FixtureCtcSpotterSpec spec;
  const float hit = testing::fixtureCtcSpotterHitLogProb(spec);
  const float miss = testing::fixtureCtcSpotterMissLogProb(spec);
  const auto& spotter = defaultSpotter();

  // One second of audio is padded to the models' full window, but only frames that cover real
  // samples are kept. Frame duration is the audio length over the kept frames, hence 1 / 13 and
  // not 15 / 188.
  const auto second = spotter.computeWithStagedModels(testing::fixtureCtcSpotterAudio({{5, 40}}, 16000));
  ASSERT_EQ(second.totalFrames, 13);  // ceil(188 / 15)
  EXPECT_DOUBLE_EQ(second.frameDuration, 1.0 / 13);
  EXPECT_EQ(second.audioSamplesUsed, 16000);
  EXPECT_FLOAT_EQ(second.logProbs[5][40], hit);
  EXPECT_FLOAT_EQ(second.logProbs[5][1024], miss);
  EXPECT_FLOAT_EQ(second.logProbs[4][1024], hit);  // silence is blank
  EXPECT_FLOAT_EQ(second.logProbs[4][40], miss);

  // A full window drops nothing: a piece in the very last frame, 187, must still be there.
  const auto full = spotter.computeWithStagedModels(testing::fixtureCtcSpotterAudio({{187, 7}}, 240000));
  ASSERT_EQ(full.totalFrames, 188);
  EXPECT_DOUBLE_EQ(full.frameDuration, 15.0 / 188);
  EXPECT_FLOAT_EQ(full.logProbs[187][7], hit);
}

TEST(CtcKeywordSpotterTest, ModelFormsThatGiveTheSameTable) {
  const auto audio = testing::fixtureCtcSpotterAudio({{2, 40}, {9, 1000}}, 40000);
  const auto expected = defaultSpotter().computeWithStagedModels(audio).logProbs;
  struct Form {
    const char* name;
    FixtureCtcSpotterSpec spec;
  };
  // Each form changes one setting of the fixture and must give a table equal to the default one
  // bit for bit, so the spotter has to adapt to input shape, number type, output rank and output
  // names without touching the values.
  std::vector<Form> forms(6);
  forms[0] = {"one-dimensional audio", {}};
  forms[0].spec.twoDimensionalAudio = false;
  forms[1] = {"half-precision audio", {}};
  forms[1].spec.halfPrecisionAudio = true;
  forms[2] = {"rank-4 head", {}};
  forms[2].spec.headRank = 4;
  forms[3] = {"ctc_head_output", {}};
  forms[3].spec.headOutputName = "ctc_head_output";
  forms[4] = {"declared input_1", {}};
  forms[4].spec.declaresInput1 = true;
  forms[5] = {"no mel_length output", {}};
  forms[5].spec.melLengthOutput = false;
  for (const auto& form : forms) {
    const CtcKeywordSpotter spotter(fixtureModels(form.spec), 1024);
    EXPECT_EQ(spotter.computeWithStagedModels(audio).logProbs, expected) << form.name;
  }
}

TEST(CtcKeywordSpotterTest, MelLengthOfFourDimensionalFeaturesIsTheirThirdDimension) {
  const auto audio = testing::fixtureCtcSpotterAudio({{5, 40}}, 16000);
  FixtureCtcSpotterSpec wrongLength;
  // With three-dimensional features the reported length 1 is believed, so frame 5 is blanked and
  // its piece scores a miss. With four dimensions the report is ignored and the piece is found.
  wrongLength.reportedMelLength = 1;  // the encoder blanks every frame from 1 on
  const CtcKeywordSpotter threeDimensional(fixtureModels(wrongLength), 1024);
  EXPECT_FLOAT_EQ(threeDimensional.computeWithStagedModels(audio).logProbs[5][40], testing::fixtureCtcSpotterMissLogProb());
  wrongLength.fourDimensionalMel = true;
  const CtcKeywordSpotter fourDimensional(fixtureModels(wrongLength), 1024);
  EXPECT_FLOAT_EQ(fourDimensional.computeWithStagedModels(audio).logProbs[5][40], testing::fixtureCtcSpotterHitLogProb());
}

TEST(CtcKeywordSpotterTest, HeadOutputsThatAreRefused) {
  const std::vector<float> audio(16000, 0.0f);
  struct Case {
    int rank;
    std::string name;
    std::string description;
  };
  for (const Case& c : {Case{2, "ctc_head_raw_output", "ASR processing failed: Unexpected CTC output rank: [188, 1025]"},
                        Case{5, "ctc_head_raw_output",
                             "ASR processing failed: Unexpected CTC output rank: [1, 1, 188, 1025, 1]"},
                        Case{3, "logits",
                             "ASR processing failed: Missing CTC head output from encoder model (expected "
                             "ctc_head_raw_output or ctc_head_output)"}}) {
    FixtureCtcSpotterSpec spec;
    spec.headRank = c.rank;
    spec.headOutputName = c.name;
    // Construction accepts these models; the refusal comes only when the head's output is read
    // during a computation.
    const CtcKeywordSpotter spotter(fixtureModels(spec), 1024);
    EXPECT_THAT([&] { spotter.computeWithStagedModels(audio); }, ThrowsMessage<ASRError>(c.description));
  }
}

TEST(CtcKeywordSpotterTest, LongAudioIsProcessedInOverlappingChunks) {
  const auto result = defaultSpotter().computeLogProbs(testing::fixtureCtcSpotterAudio({{100, 40}}, 480000));
  // 188 + (188 - 25) + (51 - 25) frames: the last chunk holds 64,000 samples.
  EXPECT_EQ(result.totalFrames, 377);
  EXPECT_EQ(result.logProbs.size(), 377u);
  // The duration stays that of a full chunk. Dividing 30 s by the 377 joined frames would give a
  // slightly different value and shift every reported time.
  EXPECT_DOUBLE_EQ(result.frameDuration, 15.0 / 188);
  EXPECT_EQ(result.audioSamplesUsed, 480000);
  // The first chunk's overlap begins at frame 188 - 25 = 163, so frame 100 is not averaged and
  // keeps the full hit value.
  EXPECT_FLOAT_EQ(result.logProbs[100][40], testing::fixtureCtcSpotterHitLogProb());
}

// The CTC ids come second here although the constructor takes them last, because they are what the
// spotter searches for.
CustomVocabularyTerm term(const std::string& text, std::optional<std::vector<int>> ctc,
                          std::optional<std::vector<int>> ids = std::nullopt) {
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::move(ids), std::move(ctc));
}

TEST(CtcKeywordSpotterTest, SpotsATermPlacedAtAKnownTime) {
  std::vector<std::pair<int, int>> script;
  for (int i = 0; i < 10; ++i) script.emplace_back(50 + i, kKubernetes[i]);
  const auto audio = testing::fixtureCtcSpotterAudio(script, 80000);

  CustomVocabularyContext vocab;
  // Only two of these can be detected. "none" carries no ids at all, and "empty" has an empty CTC
  // list, for which its ordinary token ids are not used as a substitute.
  vocab.terms = {term("Kubernetes", kKubernetes), term("ku", std::vector<int>{38, 22}),
                 term("kub", std::vector<int>{38, 22, 3}), term("none", std::nullopt),
                 term("empty", std::vector<int>{}, std::vector<int>{38})};
  const auto result = defaultSpotter().spotKeywordsWithLogProbs(audio, vocab);
  ASSERT_EQ(result.totalFrames, 63);  // ceil(80000 / (240000 / 188))
  const double d = 80000.0 / 63 / 16000;
  EXPECT_DOUBLE_EQ(result.frameDuration, d);
  ASSERT_EQ(result.detections.size(), 2u);
  const auto& k = result.detections[0];
  EXPECT_EQ(k.term.text, "Kubernetes");
  EXPECT_FLOAT_EQ(k.score, testing::fixtureCtcSpotterHitLogProb());
  EXPECT_EQ(k.startFrame, 50);
  EXPECT_EQ(k.endFrame, 60);
  // Times are frame numbers multiplied by the frame duration, so the exclusive end frame gives the
  // moment the last piece stops: 60 * d is about 4.76 s.
  EXPECT_DOUBLE_EQ(k.startTime, 50 * d);
  EXPECT_DOUBLE_EQ(k.endTime, 60 * d);
  EXPECT_EQ(k.totalFrames, 63);
  EXPECT_EQ(result.detections[1].term.text, "kub");  // «ku» is shorter than minTermLength

  // The table alone gives the same detections.
  const auto again = defaultSpotter().spotKeywordsFromLogProbs(result.logProbs, d, vocab);
  ASSERT_EQ(again.detections.size(), 2u);
  EXPECT_EQ(again.detections[0].endFrame, 60);
}

TEST(CtcKeywordSpotterTest, ThresholdRelaxesForLongKeywords) {
  // Pieces 100-104 never occur: every token scores the fixture's miss value, about -10.05.
  const CtcLogProbTable table = defaultSpotter().computeWithStagedModels(std::vector<float>(32000, 0.0f)).logProbs;
  const std::vector<int> five = {100, 101, 102, 103, 104};
  const std::vector<int> three = {100, 101, 102};
  struct Case {
    std::vector<int> tokens;
    std::optional<float> minScore;
    bool detected;
  };
  // Five tokens at -10.05 pass a minimum of -10 but not -8, while three tokens get no such slack
  // and need -11. Without a minimum the vocabulary's own threshold applies. An id outside the
  // table makes the keyword impossible at any threshold.
  for (const Case& c : {Case{five, -10, true}, Case{five, -8, false}, Case{three, -10, false}, Case{three, -11, true},
                        Case{five, std::nullopt, true}, Case{{100, 99999}, std::nullopt, false}}) {
    CustomVocabularyContext vocab;
    vocab.terms = {term("word", c.tokens)};
    const auto result = defaultSpotter().spotKeywordsFromLogProbs(table, 0.08, vocab, c.minScore);
    EXPECT_EQ(result.detections.size(), c.detected ? 1u : 0u)
        << c.tokens.size() << " tokens, min " << c.minScore.value_or(-99);
  }
}

TEST(CtcKeywordSpotterTest, EmptyInputsGiveTheEmptyResult) {
  CustomVocabularyContext vocab;
  vocab.terms = {term("Kubernetes", kKubernetes)};
  const auto none = defaultSpotter().spotKeywordsWithLogProbs({}, vocab);
  EXPECT_THAT(none.detections, IsEmpty());
  EXPECT_EQ(none.totalFrames, 0);
  // The given duration 0.5 is not passed through: an empty table resets it to 0.
  const auto empty = defaultSpotter().spotKeywordsFromLogProbs({}, 0.5, vocab);
  EXPECT_EQ(empty.frameDuration, 0);
  EXPECT_THAT(empty.logProbs, IsEmpty());
}

}  // namespace
}  // namespace vornic
