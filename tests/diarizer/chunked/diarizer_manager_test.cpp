/*
 * Runs the chunked diarizer on synthetic recordings whose voices are told apart by signal level,
 * using small fixture models in place of real ones. The models are loaded once and shared by the
 * suite, while the tests build their own managers, so speakers found in one test do not reach
 * another. Audio passes through segmentation, embedding extraction and speaker assignment, and the
 * tests compare the resulting segments with times worked out from frame counts. Others cover
 * settings and samples that must be refused, and calls made before initialization or after
 * cleanup.
 */
#include "vornic/diarizer/chunked/diarizer_manager.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fixture_diarizer.h"
#include "tests/support/fixture_model.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/core/diarizer_error.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;
using vt::LevelRun;
// Seconds per segmentation frame: 270 samples at 16 kHz. Frame 100 is therefore at 1.6875 s, and
// the 589 frames of a window end at about 9.94 s, a little short of the full 10 s.
constexpr double kStep = 0.016875;

// Holds the fixture repository and its loaded models for the whole suite. Tests must leave the
// shared models unchanged, since later tests initialize their managers from them; one that needs a
// different model changes a copy.
class DiarizerManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new vt::TempDir("vornic-diarizer");
    vt::writeDiarizerRepository(dir->path());
    models = new DiarizerModels(DiarizerModels::load(dir->path() / "pyannote_segmentation.mlmodelc",
                                                     dir->path() / "wespeaker_v2.mlmodelc"));
  }
  static void TearDownTestSuite() {
    // The models go before the folder they were loaded from.
    delete models;
    delete dir;
  }
  static inline vt::TempDir* dir = nullptr;
  static inline DiarizerModels* models = nullptr;

  // Gives a manager that is ready to diarize and has no speakers yet. Tests that check ids or
  // counts across calls must keep using the one they got.
  static std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = DiarizerConfig::defaultConfig()) {
    auto m = std::make_unique<DiarizerManager>(config);
    m->initialize(*models);
    return m;
  }
  // One 10 s chunk: the runs, then silence.
  static std::vector<float> chunk(const std::vector<LevelRun>& runs, size_t length = 160000) {
    auto samples = vt::levelRecording(runs);
    // Pads or cuts to the exact length. 300 frames are about 5 s and get silence after them, while
    // 2000 frames are 33.75 s and are cut when 20 s are asked for.
    samples.resize(length, 0.0f);
    return samples;
  }
  static std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // Keeps the order of the result, so comparing with a list also checks that segments come out in
  // time order.
  static std::vector<float> starts(const DiarizationResult& r) {
    std::vector<float> s;
    for (const auto& seg : r.segments) s.push_back(seg.startTimeSeconds);
    return s;
  }
};

// Voice 0.1 speaks in frames 0 to 100 and 200 to 300, voice 0.2 in 300 to 500. Times the frame
// step, the boundaries are 1.6875, 3.375, 5.0625 and 8.4375 s. The second pass, offset by 30 s,
// shifts only the times: the manager remembers both voices, so the ids stay 1 and 2.
TEST_F(DiarizerManagerTest, SegmentsOfTwoSpeakersInOneChunk) {
  auto m = manager();
  const auto audio = chunk({{0.1, 100}, {0, 100}, {0.1, 100}, {0.2, 200}});
  for (double atTime : {0.0, 30.0}) {
    const auto r = m->performCompleteDiarization(audio, 16000, atTime);
    ASSERT_EQ(r.segments.size(), 3u);
    const auto a = static_cast<float>(atTime);
    EXPECT_EQ(r.segments[0].speakerId, "1");
    EXPECT_FLOAT_EQ(r.segments[0].startTimeSeconds, a + 0);
    EXPECT_FLOAT_EQ(r.segments[0].endTimeSeconds, a + 1.6875f);
    EXPECT_FLOAT_EQ(r.segments[1].startTimeSeconds, a + 3.375f);
    EXPECT_FLOAT_EQ(r.segments[1].endTimeSeconds, a + 5.0625f);
    EXPECT_EQ(r.segments[1].speakerId, "1");
    EXPECT_EQ(r.segments[2].speakerId, "2");
    EXPECT_FLOAT_EQ(r.segments[2].startTimeSeconds, a + 5.0625f);
    EXPECT_FLOAT_EQ(r.segments[2].endTimeSeconds, a + 8.4375f);
    // 200 active frames over a 100-frame segment, embedding norm 1.
    EXPECT_FLOAT_EQ(r.segments[0].qualityScore, 0.2f);
    EXPECT_EQ(r.segments[0].embedding.size(), 256u);
    // Level 0.1 gives an embedding with a one at index 10, level 0.2 one at index 20. The two
    // vectors are orthogonal, which is why the voices become separate speakers.
    EXPECT_EQ(r.segments[0].embedding[10], 1.0f);
    EXPECT_FALSE(r.speakerDatabase.has_value());
    EXPECT_FALSE(r.timings.has_value());
  }
  EXPECT_EQ(m->speakerManager().speakerCount(), 2);
}

TEST_F(DiarizerManagerTest, SpeakerIdsStayAcrossChunksAndCalls) {
  auto m = manager();
  // 25 s: speaker A, then B, then 5 s of A; the last chunk is padded with zeros.
  const auto audio = join({chunk({{0.1, 500}}), chunk({{0.2, 500}}), chunk({{0.1, 250}}, 80000)});
  // The second call repeats the audio on the same manager, so an id that was renumbered or a
  // speaker added again would show here.
  for (int call = 0; call < 2; ++call) {
    const auto r = m->performCompleteDiarization(audio);
    ASSERT_EQ(r.segments.size(), 3u);
    EXPECT_EQ(starts(r), (std::vector<float>{0, 10, 20}));
    EXPECT_EQ(r.segments[0].speakerId, "1");
    EXPECT_EQ(r.segments[1].speakerId, "2");
    EXPECT_EQ(r.segments[2].speakerId, "1");
  }
  EXPECT_EQ(m->speakerManager().speakerCount(), 2);
}

TEST_F(DiarizerManagerTest, ChunkStartsFollowRoundedDurationsAndOverlap) {
  const auto constant = chunk({{0.1, 2000}}, 20 * 16000);  // 20 s of one speaker
  struct Case {
    float duration, overlap;
    std::vector<float> starts;
  };
  // Both settings are rounded to whole seconds before the step is taken: 10.4 counts as 10 and 0.5
  // as 1, so chunks start every 9 s, at 0, 9 and 18. An overlap of 2 gives a step of 8 and a last
  // chunk holding only 4 s of audio. An overlap above the duration makes the step negative, which
  // yields no chunk and no error, unlike a step of exactly zero.
  for (const Case& c : std::vector<Case>{{10, 0, {0, 10}},
                                         {10, 2, {0, 8, 16}},
                                         {10.4f, 0.5f, {0, 9, 18}},
                                         {5, 0, {0, 5, 10, 15}},
                                         {10, 12, {}}}) {
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    auto m = manager(config);
    const auto r = m->performCompleteDiarization(constant);
    EXPECT_EQ(starts(r), c.starts) << c.duration << " " << c.overlap;
    if (c.starts.empty()) {
      EXPECT_EQ(m->speakerManager().speakerCount(), 0);
    }
  }
  EXPECT_TRUE(manager()->performCompleteDiarization({}).segments.empty());
}

TEST_F(DiarizerManagerTest, ActivityAndMaskThresholds) {
  DiarizerConfig config;
  // 0.1 s is just under 6 frames, so the 11-frame run (about 0.19 s) is long enough to be kept.
  config.minSpeechDuration = 0.1f;  // so that only the activity and mask rules decide
  struct Case {
    std::vector<LevelRun> runs;
    int64_t speakers;
  };
  // In the first case the three frames at 0.4 count towards activity but not towards the mask: 9 +
  // 3 = 12 against 9. The other two sit on either side of the activity limit, which 10 does not
  // pass and 11 does.
  for (const Case& c : std::vector<Case>{
           {{{0.1, 9}, {0.4, 3}}, 0},  // activity 12 but mask sum 9: zero embedding, no speaker
           {{{0.1, 10}}, 0},           // activity exactly 10: embedding, but assignment needs more
           {{{0.1, 11}}, 1},
       }) {
    auto m = manager(config);
    const auto r = m->performCompleteDiarization(chunk(c.runs));
    EXPECT_EQ(m->speakerManager().speakerCount(), c.speakers) << c.runs.size();
    EXPECT_EQ(r.segments.size(), static_cast<size_t>(c.speakers));
  }
}

// 100 silent and 489 voiced frames fill the window's 589 exactly, so no silent frame follows to
// end the speech. The segment must still be closed, at the end of the last frame.
TEST_F(DiarizerManagerTest, SpeakerActiveInTheLastFrame) {
  auto m = manager();
  const auto r = m->performCompleteDiarization(chunk({{0, 100}, {0.3, 489}}));
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_FLOAT_EQ(r.segments[0].startTimeSeconds, static_cast<float>(100 * kStep));
  EXPECT_FLOAT_EQ(r.segments[0].endTimeSeconds, static_cast<float>(589 * kStep));
}

TEST_F(DiarizerManagerTest, DebugModeAddsDatabaseAndTimings) {
  DiarizerConfig config;
  config.debugMode = true;
  auto m = manager(config);
  const auto r = m->performCompleteDiarization(chunk({{0.1, 200}, {0.2, 200}}));
  ASSERT_TRUE(r.speakerDatabase.has_value());
  EXPECT_EQ(r.speakerDatabase->size(), 2u);
  EXPECT_EQ(r.speakerDatabase->at("2")[20], 1.0f);
  ASSERT_TRUE(r.timings.has_value());
  const auto& t = *r.timings;
  EXPECT_EQ(t.audioLoadingSeconds(), 0);
  // Compilation time is carried over from the loaded models rather than measured by this call, and
  // the total below leaves it out, adding up only segmentation, embedding and clustering.
  EXPECT_EQ(t.modelCompilationSeconds(), models->compilationDuration);
  EXPECT_GT(t.segmentationSeconds(), 0);
  EXPECT_DOUBLE_EQ(t.totalInferenceSeconds(),
                   t.segmentationSeconds() + t.embeddingExtractionSeconds() + t.speakerClusteringSeconds());
}

TEST_F(DiarizerManagerTest, KnownSpeakersKeepTheirIds) {
  auto m = manager();
  std::vector<float> alice(256, 0.0f);
  // The same vector the fixture gives for level 0.1, so the voice matches the known speaker
  // instead of being given a new number.
  alice[10] = 1.0f;
  m->initializeKnownSpeakers({std::make_shared<Speaker>("alice", "Alice", alice, 5.0f)});
  const auto r = m->performCompleteDiarization(chunk({{0.1, 300}}));
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].speakerId, "alice");
}

TEST_F(DiarizerManagerTest, BadSettingsAreRefusedBeforeAnyChunk) {
  // Before: a chunk above 10 s was diarized in its first 10 s only, another sample rate was
  // taken silently, and a zero step looped for ever.
  const auto audio = chunk({{0.1, 300}});
  struct Case {
    float duration, overlap;
    int64_t rate;
    const char* fragment;
  };
  // The limits apply after rounding: 10.6 becomes 11 and 0.4 becomes 0, both outside 1 to 10. An
  // overlap of 2.6 becomes 3, which uses up a 3 s chunk. 3e38 is still a finite float, so it
  // passes the finite check and has to be caught by the range check.
  for (const Case& c : std::vector<Case>{{15, 0, 16000, "must round to 1 to 10 s"},
                                         {10.6f, 0, 16000, "must round to 1 to 10 s"},
                                         {0.4f, 0, 16000, "must round to 1 to 10 s"},
                                         {10, 10, 16000, "leaves no step"},
                                         {3, 2.6f, 16000, "leaves no step"},
                                         {NAN, 0, 16000, "finite"},
                                         {10, INFINITY, 16000, "finite"},
                                         {10, 3e38f, 16000, "out of range"},
                                         {10, 0, 8000, "Sample rate 8000"}}) {
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    auto m = manager(config);
    try {
      m->performCompleteDiarization(audio, c.rate);
      ADD_FAILURE() << "accepted " << c.duration << " " << c.overlap << " " << c.rate;
    } catch (const DiarizerError& e) {
      EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
    // No speaker was stored, so the refusal came before any audio reached the database.
    EXPECT_EQ(m->speakerManager().speakerCount(), 0);
  }
}

// Before: a NaN or infinite sample went through the models into the speaker database.
TEST_F(DiarizerManagerTest, NonFiniteAudioIsRefused) {
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    SCOPED_TRACE(bad);
    auto m = manager();
    auto audio = chunk({{0.1, 300}});
    // With 160000 samples the index is 40000, 2.5 s in and inside the voiced part, which lasts
    // about 5 s.
    audio[200000 % audio.size()] = bad;
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one list.
    for (auto call : {+[](DiarizerManager& d, std::span<const float> a) { d.performCompleteDiarization(a); },
                      +[](DiarizerManager& d, std::span<const float> a) { d.extractSpeakerEmbedding(a); }}) {
      try {
        call(*m, audio);
        ADD_FAILURE() << "taken";
      } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidAudioData);
      }
    }
    EXPECT_EQ(m->speakerManager().speakerCount(), 0);
  }
}

TEST_F(DiarizerManagerTest, LifecycleAndNotInitialized) {
  DiarizerManager fresh;
  EXPECT_FALSE(fresh.isAvailable());
  EXPECT_EQ(fresh.segmentationModel(), nullptr);
  EXPECT_THROW(fresh.performCompleteDiarization(chunk({})), DiarizerError);
  EXPECT_THROW(fresh.extractSpeakerEmbedding(chunk({})), DiarizerError);

  auto m = manager();
  EXPECT_TRUE(m->isAvailable());
  m->performCompleteDiarization(chunk({{0.1, 200}}));
  // Cleanup makes the manager refuse further work but drops neither the embedding extractor nor
  // the speakers it has learned, as the checks below show.
  m->cleanup();
  EXPECT_FALSE(m->isAvailable());
  try {
    m->performCompleteDiarization(chunk({}));
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.kind(), DiarizerError::Kind::notInitialized);
  }
  EXPECT_NE(m->embeddingExtractor(), nullptr);
  EXPECT_EQ(m->speakerManager().speakerCount(), 1);

  // A chunk without an extractor fails the same way.
  auto noExtractor = manager();
  noExtractor->setEmbeddingExtractor(nullptr);
  EXPECT_THROW(noExtractor->performCompleteDiarization(chunk({{0.1, 200}})), DiarizerError);
}

TEST_F(DiarizerManagerTest, ExtractSpeakerEmbedding) {
  auto m = manager();
  const auto e = m->extractSpeakerEmbedding(vt::levelRecording({{0.2, 150}}));  // 2.5 s, repeated to 10 s
  ASSERT_EQ(e.size(), 256u);
  EXPECT_EQ(e[20], 1.0f);

  // A segmentation model whose description gives no frame count.
  vt::FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["segments"] = torch.zeros(589)
    return out
)";
  spec.description.inputs = {vt::feature("audio", {1, 1, 160000})};
  spec.description.outputs = {vt::feature("segments", {589})};
  // Works on a copy so that the suite's shared models keep their own segmentation model for other
  // tests.
  DiarizerModels flat = *models;
  flat.segmentationModel = Model::load(vt::writeFixtureModel(dir->path() / "flat.mlmodelc", spec));
  DiarizerManager other;
  other.initialize(flat);
  try {
    other.extractSpeakerEmbedding(vt::levelRecording({{0.2, 150}}));
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_STREQ(e.what(), "Processing failed: Cannot determine segmentation frame count from model output shape");
  }
}

}  // namespace
}  // namespace vornic
