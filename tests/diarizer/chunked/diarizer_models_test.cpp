/*
 * Exercises the checks that guard the chunked diarizer's input and the loading of its two models.
 * The validation tests are plain value tables that need no model. The hub tests write a model
 * repository to a temporary folder, register it with a local fake hub and point the registry
 * variable there; the hub's request log then shows whether a load went to the network or was
 * served from disk.
 */
#include "vornic/diarizer/chunked/diarizer_models.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/fake_hub.h"
#include "tests/support/fixture_diarizer.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/chunked/audio_validation.h"
#include "vornic/hub/repo.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

TEST(AudioValidationTest, Issues) {
  // Issues are compared as an ordered list, so the order of the messages is part of the contract:
  // empty audio reports length, missing data and level, in that sequence.
  struct Case {
    std::vector<float> samples;
    bool valid;
    float duration;
    std::vector<std::string> issues;
  };
  const std::string shortIssue = "Audio too short (minimum 1 second)";
  const std::string quietIssue = "Audio too quiet or silent";
  std::vector<float> tone(8000);
  // 8000 samples count as 0.5 s, so the rate is 16 kHz; the amplitude of 0.5 keeps the level issue
  // out of this case.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
  for (const Case& c : std::vector<Case>{
           {{}, false, 0, {shortIssue, "No audio data", quietIssue}},
           {tone, false, 0.5f, {shortIssue}},
           {std::vector<float>(16000, 0.005f), false, 1, {quietIssue}},
           {std::vector<float>(16000, 0.01f), true, 1, {}},  // the level test is strict
           {std::vector<float>(16000, -0.0099f), false, 1, {quietIssue}},
       }) {
    const auto r = AudioValidation().validateAudio(c.samples);
    EXPECT_EQ(r.isValid, c.valid) << c.samples.size();
    EXPECT_FLOAT_EQ(r.durationSeconds, c.duration);
    EXPECT_EQ(r.issues, c.issues);
  }
}

TEST(AudioValidationTest, Embeddings) {
  AudioValidation v;
  EXPECT_FALSE(v.validateEmbedding(std::vector<float>(256, 0.005f)));  // norm 0.08
  EXPECT_TRUE(v.validateEmbedding(std::vector<float>(256, 0.007f)));   // norm 0.112
  auto withNan = std::vector<float>(256, 1.0f);
  // The other 255 values keep the norm well above the minimum, so a plain lower limit on the norm
  // would let the infinity through; finiteness needs its own test.
  withNan[3] = NAN;
  EXPECT_FALSE(v.validateEmbedding(withNan));
  withNan[3] = INFINITY;
  EXPECT_FALSE(v.validateEmbedding(withNan));
  EXPECT_FALSE(v.validateEmbedding({}));
}

TEST(DiarizerModelsTest, DefaultConfigurationFollowsCI) {
  {
    vt::ScopedEnv ci("CI", "");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  }
  vt::ScopedEnv noCi("CI", nullptr);
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ComputeUnits::all);
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory().filename(), "speaker-diarization");
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

class DiarizerModelsHubTest : public ::testing::Test {
 protected:
  // Must stay declared before the registry variable: members are initialised in declaration order
  // and that initialiser reads the hub's address.
  vt::FakeHub hub;
  vt::TempDir dir{"vornic-diarizer-models"};
  vt::ScopedEnv noCustomRegistry{"MODEL_REGISTRY_URL", nullptr};
  vt::ScopedEnv registry{"REGISTRY_URL", hub.baseURL().c_str()};
  vt::ScopedEnv token{"HF_TOKEN", nullptr};
  vt::ScopedEnv proxy1{"https_proxy", nullptr};
  vt::ScopedEnv proxy2{"http_proxy", nullptr};
};

TEST_F(DiarizerModelsHubTest, DownloadsIntoTheFolderBesideTheGivenOne) {
  vt::TempDir repository{"vornic-diarizer-repo"};
  vt::writeDiarizerRepository(repository.path());
  hub.addRepository(Repo(Repo::diarizer).remotePath(), repository.path());
  // The last path component is replaced, not used: the files land in "speaker-diarization" under
  // the same parent.
  const auto models = DiarizerModels::download(dir / "anything");
  ASSERT_NE(models.segmentationModel, nullptr);
  ASSERT_NE(models.embeddingModel, nullptr);
  EXPECT_GE(models.compilationDuration, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "speaker-diarization" / "wespeaker_v2.mlmodelc" / "model.pt"));
  EXPECT_TRUE(models.segmentationModel->modelDescription().hasOutput("segments"));

  // Cached now: the hub is not asked again.
  const auto before = hub.requests().size();
  DiarizerModels::load(dir / "speaker-diarization");
  EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(DiarizerModelsHubTest, LocalModelsLoadWithoutTheHubAndFailWithoutRetry) {
  vt::writeDiarizerRepository(dir.path());
  const auto models = DiarizerModels::load(dir / "pyannote_segmentation.mlmodelc", dir / "wespeaker_v2.mlmodelc");
  EXPECT_TRUE(models.embeddingModel->modelDescription().hasOutput("embedding"));
  // The segmentation path is valid here, so the error comes from the second path; the empty
  // request log below proves that no download was tried in its place.
  EXPECT_THROW(DiarizerModels::load(dir / "pyannote_segmentation.mlmodelc", dir / "missing.mlmodelc"), ModelError);
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace vornic
