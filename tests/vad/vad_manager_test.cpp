/*
 * Checks voice detection against a small fixture model whose score is the mean level of a chunk,
 * so each expected probability and sample index can be worked out by hand. The suite loads that
 * model once, and the tests share it through detectors of their own. Recurrent state and stream
 * position travel in values the caller passes in and takes back, so a test must feed each result's
 * state into its next call. Other tests build models with odd outputs, or lay out model folders to
 * see which one gets loaded. The sample indices assume 16 kHz and chunks of 4096 samples.
 */
#include "vornic/vad/vad_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "tests/support/fake_hub.h"
#include "tests/support/fixture_vad.h"
#include "tests/support/log_recorder.h"
#include "tests/support/password_entry.h"
#include "tests/support/temp_dir.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/repo.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

// Holds one loaded model for the whole suite. Tests build their own VadManager on it and keep the
// carried state in local variables, so they do not depend on the order they run in.
class VadManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new vt::TempDir("vornic-vad");
    model = Model::load(vt::writeVadFixture(dir->path() / "vad.mlmodelc"));
  }
  static void TearDownTestSuite() {
    // The model is released before its folder is deleted, since it was loaded from files in there.
    model.reset();
    delete dir;
  }
  static inline vt::TempDir* dir = nullptr;
  static inline std::shared_ptr<Model> model;

  // Writes and loads a further model in the suite's folder. The name becomes the bundle's folder
  // name, so reusing one writes to the same path again.
  static std::shared_ptr<Model> variant(const std::string& name, const vt::VadFixtureNames& names) {
    return Model::load(vt::writeVadFixture(dir->path() / (name + ".mlmodelc"), names));
  }
  // Chunks of constant level: the fixture scores each at its level.
  static std::vector<float> levels(const std::vector<float>& values, size_t chunk = 4096) {
    std::vector<float> out;
    for (float v : values) out.insert(out.end(), chunk, v);
    return out;
  }
};

TEST_F(VadManagerTest, ChunksStateAndLastChunkExtension) {
  VadManager detector(VadConfig::defaultConfig(), model);
  EXPECT_TRUE(detector.isAvailable());
  // 10,000 samples make two full chunks and a rest of 1,808. The level drops at 8192, exactly
  // where the third chunk starts, so no chunk mixes the two levels.
  std::vector<float> samples(10000, 0.9f);
  std::fill(samples.begin() + 8192, samples.end(), 0.2f);
  const auto r = detector.processAudioSamples(samples);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NEAR(r[0].probability, 0.9f, 1e-5);
  EXPECT_TRUE(r[0].isVoiceActive);
  // Repeating the last sample keeps the mean at 0.2. Filling up with zeros would give 0.2 * 1808 /
  // 4096, about 0.09.
  EXPECT_NEAR(r[2].probability, 0.2f, 1e-5);  // 1,808 samples extended with the last one
  EXPECT_FALSE(r[2].isVoiceActive);
  // The fixture raises the hidden state by one per chunk, so 3.0 after three chunks shows that
  // each chunk received the state its predecessor returned.
  EXPECT_EQ(r[2].outputState.hiddenState, std::vector<float>(128, 3.0f));  // state fed forward
  EXPECT_EQ(r[1].outputState.cellState[0], 0.9f);  // chunk 2 saw chunk 1's end as context

  // The model's accumulated inference time serves as a probe: if it has not moved, empty input
  // returned without running the model.
  const double before = model->inferenceSeconds();
  EXPECT_TRUE(detector.processAudioSamples({}).empty());
  EXPECT_EQ(model->inferenceSeconds(), before);
  // A single empty chunk has no last sample to repeat and still yields a result, with probability
  // 0.
  EXPECT_EQ(detector.processChunk({}).probability, 0.0f);
}

TEST_F(VadManagerTest, LongChunkIsCutAndItsContextIsItsEnd) {
  VadManager detector(VadConfig::defaultConfig(), model);
  // A ramp makes each sample's value its own index, so the results show which samples were used.
  // The context is 4032 to 4095, the last 64 of the first 4096 and not of all 5000; the mean of 0
  // to 4095 is 2047.5, while the full ramp would give 2499.5.
  std::vector<float> chunk(5000);
  std::iota(chunk.begin(), chunk.end(), 0.0f);
  const auto r = detector.processChunk(chunk);
  ASSERT_EQ(r.outputState.context.size(), 64u);
  EXPECT_EQ(r.outputState.context.front(), 4032.0f);
  EXPECT_EQ(r.outputState.context.back(), 4095.0f);
  EXPECT_FLOAT_EQ(r.probability, 2047.5f);
}

TEST_F(VadManagerTest, OutputsFoundByNameOrLowerCasedContainment) {
  // None of these names equals the expected one. Each contains it once lower-cased, as
  // "VAD_OUTPUT_0" contains "vad_output".
  auto odd = variant("odd", {"VAD_OUTPUT_0", "New_Hidden_State_1", "x_new_cell_state"});
  VadManager detector(VadConfig::defaultConfig(), odd);
  const auto r = detector.processChunk(std::vector<float>(4096, 0.5f));
  EXPECT_FLOAT_EQ(r.probability, 0.5f);
  EXPECT_EQ(r.outputState.hiddenState, std::vector<float>(128, 1.0f));
}

TEST_F(VadManagerTest, MissingOrShortOutputsFailTheChunk) {
  vt::LogRecorder log;
  struct Case {
    vt::VadFixtureNames names;
    std::string description;
  };
  for (const Case& c : std::vector<Case>{
           {{"", "new_hidden_state", "new_cell_state", 128},
            "Model processing failed: Model processing failed: No VAD output"},
           {{"vad_output", "", "new_cell_state", 128},
            "Model processing failed: Model processing failed: No new hidden state output"},
           // Before: a state output under 128 values was read past its end.
           {{"vad_output", "new_hidden_state", "new_cell_state", 64},
            "Model processing failed: Output new_hidden_state holds 64 values, 128 needed"},
       }) {
    // The count of recorded log lines goes into the folder name, so a case that follows a logged
    // failure gets a fresh model path.
    VadManager detector(VadConfig::defaultConfig(), variant("v" + std::to_string(log.lines().size()), c.names));
    try {
      detector.processChunk(std::vector<float>(4096, 0.5f));
      ADD_FAILURE() << c.description;
    } catch (const VadError& e) {
      EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
      EXPECT_NE(std::string(e.what()).find(c.description), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(log.contains(AppLogger::Level::error, "No vad output found"));
  // A detector can be constructed on a null model; the error comes only when a chunk is processed.
  EXPECT_THROW(VadManager(VadConfig::defaultConfig(), std::shared_ptr<Model>()).processChunk({}), VadError);
}

TEST_F(VadManagerTest, LoadsFromTheModelsFolderOfTheGivenBase) {
  const auto base = dir->path() / "base";
  vt::writeVadFixture(base / "Models" / Repo(Repo::vad).folderName() / std::string(ModelNames::VAD::sileroVadFile));
  vt::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");  // nothing may be fetched
  VadManager detector(VadConfig::defaultConfig(), base);
  EXPECT_TRUE(detector.isAvailable());
  EXPECT_FLOAT_EQ(detector.processChunk(std::vector<float>(4096, 0.3f)).probability, 0.3f);
}

TEST_F(VadManagerTest, StreamingStartAndEndEvents) {
  VadManager detector(VadConfig::defaultConfig(), model);
  const auto config = VadSegmentationConfig::defaultConfig();
  // Plays one chunk per probability through a fresh stream and collects the events. The last two
  // arguments of the call ask for event times in seconds, rounded to one decimal.
  auto run = [&](const std::vector<float>& probabilities, const VadSegmentationConfig& c,
                 std::vector<VadStreamResult>* out = nullptr) {
    std::vector<VadStreamEvent> events;
    auto state = detector.makeStreamState();
    for (float p : probabilities) {
      auto r = detector.processStreamingChunk(std::vector<float>(4096, p), state, c, true, 1);
      if (r.event) events.push_back(*r.event);
      // The detector does not remember the stream, so dropping this assignment would make each
      // chunk the first one again.
      state = r.state;
      if (out) out->push_back(r);
    }
    return events;
  };
  std::vector<VadStreamResult> steps;
  auto events = run({0.1f, 0.9f, 0.8f, 0.2f, 0.1f, 0.1f, 0.1f}, config, &steps);
  ASSERT_EQ(events.size(), 2u);
  // Speech is found in the second chunk, which starts at 4096. Padding of 0.1 s, 1600 samples,
  // moves the start back to 2496, and 2496 / 16000 = 0.156 is reported as 0.2.
  EXPECT_EQ(events[0], (VadStreamEvent{VadStreamEvent::Kind::speechStart, 2496, 0.2}));
  // Silence begins with the fourth chunk at 12288, and the padding moves the end forward to 13888,
  // or 0.868 s, reported as 0.9.
  EXPECT_EQ(events[1], (VadStreamEvent{VadStreamEvent::Kind::speechEnd, 13888, 0.9}));
  // While speech may be ending, the state keeps the end of the first silent chunk, 4 * 4096. The
  // wait is measured from there: three more chunks make 12288 samples, which passes the 0.75 s
  // minimum of 12000, so speech ends at the seventh chunk.
  EXPECT_EQ(steps[3].state.tempEndSample, std::optional<int64_t>(16384));
  EXPECT_FALSE(steps[6].state.triggered);

  // Padding would put this start at -1600; it is held at 0.
  EXPECT_EQ(run({0.9f}, config).at(0).sampleIndex, 0);
  // Back to speech while waiting clears the wait; the silence counts afresh.
  events = run({0.9f, 0.2f, 0.2f, 0.9f, 0.2f, 0.2f, 0.2f}, config);
  // The second silence is first noted at 20480 and the input ends at 28672, only 8192 samples
  // later, so no end is due. Counting from the first silence, noted at 8192, would have given
  // 20480 samples and an end event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].isStart());
  // Between the thresholds nothing happens.
  EXPECT_TRUE(run({0.8f, 0.8f}, config).empty());
  auto immediate = config;
  // With no minimum silence, the first silent chunk ends speech at once, at its own start plus the
  // padding.
  immediate.minSilenceDuration = 0;
  events = run({0.9f, 0.2f}, immediate);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].sampleIndex, 4096 + 1600);

  // The stream position advances by the 6000 samples handed in, not by the model's chunk length of
  // 4096, so later event indices still match the caller's audio.
  const auto big = detector.processStreamingChunk(std::vector<float>(6000, 0.1f), detector.makeStreamState(), config);
  EXPECT_EQ(big.state.processedSamples, 6000);
  EXPECT_FALSE(big.event.has_value());
}

TEST_F(VadManagerTest, StreamingEndUsesTheSilentChunksOwnStart) {
  // Before: the end index took the length of the chunk that ended speech, so it was wrong when
  // chunk sizes varied.
  VadManager detector(VadConfig::defaultConfig(), model);
  const auto config = VadSegmentationConfig::defaultConfig();
  auto state = detector.makeStreamState();
  std::optional<VadStreamEvent> end;
  // The 1,000-sample chunk ends at 5096, and the next three end 4096, 8192 and 12288 samples after
  // it; only the last passes 12000. Subtracting that last chunk's length from 5096 + 1600 would
  // give 2600, while the silent chunk's own length gives 5696.
  for (auto [p, n] : std::vector<std::pair<float, size_t>>{{0.9f, 4096}, {0.2f, 1000}, {0.2f, 4096}, {0.2f, 4096},
                                                           {0.2f, 4096}}) {
    auto r = detector.processStreamingChunk(std::vector<float>(n, p), state, config);
    if (r.event && r.event->isEnd()) end = r.event;
    state = r.state;
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->sampleIndex, 4096 + 1600);  // silence began at the 1,000-sample chunk, sample 4096
}

// Before: a NaN or infinite sample entered the carried state; every later chunk scored NaN,
// with no error and no event.
TEST_F(VadManagerTest, NonFinitePiecesAreRefusedAndTheStreamGoesOn) {
  VadManager detector(VadConfig::defaultConfig(), model);
  const auto config = VadSegmentationConfig::defaultConfig();
  const std::vector<float> clean = levels({0.1f, 0.9f, 0.9f, 0.2f, 0.1f, 0.1f, 0.1f, 0.95f, 0.1f});
  const auto piece = [&](size_t i) { return std::vector<float>(clean.begin() + i * 4096, clean.begin() + (i + 1) * 4096); };
  // Streams the nine clean pieces. At index `bad` it first offers a copy spoiled at sample `at`,
  // which must throw, and then sends the clean piece with the same state. With nullopt no index
  // matches, which gives the undisturbed reference.
  const auto run = [&](std::optional<size_t> bad, float value, size_t at) {
    std::vector<VadStreamResult> out;
    auto state = detector.makeStreamState();
    for (size_t i = 0; i < clean.size() / 4096; ++i) {
      if (bad == i) {
        auto poisoned = piece(i);
        poisoned[at] = value;
        try {
          detector.processStreamingChunk(poisoned, state, config, true);
          ADD_FAILURE() << "piece " << i << " was taken";
        } catch (const VadError& e) {
          EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
        }
      }
      out.push_back(detector.processStreamingChunk(piece(i), state, config, true));
      state = out.back().state;
    }
    return out;
  };
  const auto reference = run(std::nullopt, 0, 0);
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    size_t piece;
    float value;
    size_t at;
  };
  // The bad sample sits at the first, a middle or the last position of a piece. Position 4095
  // matters most for the carried state, because it belongs to the context handed to the next
  // chunk.
  for (const Case c : {Case{0, std::nanf(""), 0}, Case{2, inf, 2000}, Case{4, -inf, 4095}, Case{7, std::nanf(""), 4095}}) {
    SCOPED_TRACE(::testing::Message() << "piece " << c.piece << " value " << c.value);
    const auto got = run(c.piece, c.value, c.at);
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The comparison is exact on purpose: a refused piece must leave no trace in the state. It
      // also catches NaN, which equals nothing, not even itself.
      EXPECT_EQ(got[i].probability, reference[i].probability) << i;
      EXPECT_EQ(got[i].event, reference[i].event) << i;
      EXPECT_EQ(got[i].state.modelState.cellState, reference[i].state.modelState.cellState) << i;
    }
  }

  // A whole recording with one bad sample fails as a whole; a carried state that is not finite
  // makes the model's output non-finite, which is an error rather than a NaN probability.
  auto poisoned = clean;
  // Sample 5000 lies in the second chunk, so the call throws even though the first chunk is good.
  poisoned[5000] = inf;
  EXPECT_THROW(detector.processAudioSamples(poisoned), VadError);
  VadState broken = VadState::initial();
  broken.hiddenState[3] = std::nanf("");
  try {
    detector.processChunk(piece(1), broken);
    ADD_FAILURE() << "a NaN state was carried on";
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
  }
}

// Before: with a relative HOME the default model folder resolved against the working folder, so
// a model planted below it loaded (and a broken one there was deleted by the retry).
TEST_F(VadManagerTest, ARelativeHomeNeverLoadsFromTheWorkingFolder) {
  vt::FakeHub hub;  // serves nothing: a model the cache lacks cannot be fetched
  vt::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str()), custom("MODEL_REGISTRY_URL", nullptr);
  // With XDG_DATA_HOME unset, the default folder depends on HOME, and "rel" is not an absolute
  // path.
  vt::ScopedEnv data("XDG_DATA_HOME", nullptr), home("HOME", "rel");
  vt::TempDir working, entryHome;
  // Declared after `working`, so it is destroyed before the folder it points into.
  vt::ScopedWorkingFolder inWorking(working.path());
  const auto modelAt = [](const std::filesystem::path& home) {
    return home / ".local/share/Vornic/Models/silero-vad" / std::string(ModelNames::VAD::sileroVadFile);
  };
  const auto planted = modelAt(working / "rel");

  struct Case {
    const char* name;
    std::optional<std::string> entry;  // the password entry's home
    bool brokenPlant;                   // what lies below the working folder
    bool loads;
  };
  // In the refused case the planted model is a working one, so a lookup below the working folder
  // would load it and the expected throw would not come. In the other case it is broken, so a good
  // score can only come from the password entry's home.
  for (const Case& c : {Case{"no password entry: refused", std::nullopt, false, false},
                       Case{"the password entry's home", entryHome.path().string(), true, true}}) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's plant, so that a good model and a broken file never mix in one
    // folder.
    std::filesystem::remove_all(working / "rel");
    if (c.brokenPlant)
      vt::writeFile(planted / "model.pt", "broken");
    else
      vt::writeVadFixture(planted);
    if (c.entry) vt::writeVadFixture(modelAt(*c.entry));
    vt::ScopedPasswordEntry entry(c.entry);
    if (c.loads) {
      VadManager detector;
      EXPECT_NEAR(detector.processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f, 1e-5);
      EXPECT_EQ(vt::readFile(planted / "model.pt"), "broken") << "the planted folder is left alone";
    } else {
      EXPECT_THROW(VadManager(), std::filesystem::filesystem_error);
    }
  }
}

}  // namespace
}  // namespace vornic
