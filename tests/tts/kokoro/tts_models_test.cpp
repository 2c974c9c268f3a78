/*
 * Runs the model loader against small fixture models in a private cache folder, with a fake hub as
 * the registry. A download call takes models from the cache when they are there, loads them, warms
 * each one up and returns them by variant. If the first load fails, the cached folder is set aside
 * and fetched again once; files the hub does not have are carried over, and a second failure puts
 * the old folder back. Most checks read the outcome from log lines, the hub's request count and
 * the files left on disk.
 */
#include "vornic/tts/shared/tts_models.h"

#include <gtest/gtest.h>

#include "tests/support/fake_hub.h"
#include "tests/support/fixture_model.h"
#include "tests/support/log_recorder.h"
#include "tests/tts/kokoro/kokoro_test_support.h"
#include "vornic/tts/shared/kokoro_model_inputs.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::KokoroHome;
using testing::LogRecorder;
using Variant = ModelNames::TTS::Variant;

const char* kRepository = "Tessaro/kokoro-82m-coreml";

// Keeps the messages in logged order, so callers can check how often a line came and also which
// came first.
std::vector<std::string> linesWith(const LogRecorder& log, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.message.find(text) != std::string::npos) out.push_back(l.message);
  return out;
}

// A model that ignores its inputs, described with the given inputs.
std::shared_ptr<Model> describedModel(const fs::path& folder, std::vector<FeatureDescription> inputs) {
  testing::FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["y"] = torch.zeros([1])
    return out
)";
  spec.description.inputs = std::move(inputs);
  spec.description.outputs = {testing::feature("y", {1})};
  // The model goes to disk first and is loaded from there, so callers may use either the returned
  // model or just the folder that is left behind.
  testing::writeFixtureModel(folder, spec);
  return Model::load(folder);
}

TEST(TtsModelsTest, DescriptionReadersFallBackToDefaults) {
  testing::TempDir dir;
  // Only the 512 row can tell a length read from the model from the default of 124. The rows with
  // 0 and -1 show that a dimension which is not positive is not taken as a length.
  struct Case {
    std::vector<int64_t> shape;
    int tokens;
  } cases[] = {{{1, 124}, 124}, {{124}, 124}, {{1, 0}, 124}, {{1, 512}, 512}, {{1, -1}, 124}};
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets its own folder. The counter is raised here, so a failure message below that
    // prints 1 belongs to the first row.
    auto m = describedModel(dir / ("m" + std::to_string(n++) + ".mlmodelc"),
                            {testing::feature("input_ids", c.shape, MultiArrayDataType::Int32),
                             testing::feature("ref_s", {1, 128})});
    EXPECT_EQ(KokoroSynthesizer::inferTokenLength(*m), c.tokens) << n;
    EXPECT_EQ(KokoroSynthesizer::refDim(*m), 128);
  }
  auto bare = describedModel(dir / "bare.mlmodelc", {testing::feature("other", {1, 3})});
  // With no ref_s input the width falls back to 256, which differs from the 128 declared above, so
  // the two paths cannot be confused.
  EXPECT_EQ(KokoroSynthesizer::refDim(*bare), 256);
  EXPECT_EQ(KokoroSynthesizer::inferTokenLength(*bare), 124);
}

TEST(TtsModelsTest, LoadsFromTheSynthesisCacheAndWarmsUpInListOrder) {
  testing::FixtureKokoroFolder spec;
  // Gives the 5 s model an extra input and another phases shape, so warm-up has to build its
  // inputs from the model's description and not from fixed shapes.
  spec.fiveSecond.sourceNoise = true;
  spec.fiveSecond.randomPhasesShape = {1, 12};
  KokoroHome home(spec);
  FakeHub hub;
  // Points the registry at an empty fake hub, so any attempt to download would show in the request
  // count checked at the end.
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  {
    LogRecorder log;
    const TtsModels models = TtsModels::download();
    EXPECT_EQ(models.availableVariants(), (std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
    EXPECT_EQ(models.model(Variant::fiveSecond)->url(), home.kokoro() / "kokoro_21_5s.mlmodelc");
    const auto warm = linesWith(log, "Warm-up completed for ");
    ASSERT_EQ(warm.size(), 2u);
    // A search that may match only at position 0 is a prefix test; the measured time after the
    // prefix differs from run to run.
    EXPECT_EQ(warm[0].rfind("Warm-up completed for 5s in ", 0), 0u);
    EXPECT_EQ(warm[1].rfind("Warm-up completed for 15s in ", 0), 0u);
    // The noise input and the other phases shape were fed as the model declares them.
    EXPECT_FALSE(log.contains("Warm-up prediction failed"));
  }
  {
    // A fresh recorder, so the warm-up lines of the first call are not counted again.
    LogRecorder log;
    (void)TtsModels::download(std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond});
    const auto warm = linesWith(log, "Warm-up completed for ");
    ASSERT_EQ(warm.size(), 2u);
    // The 15 s model now comes first although 5 s is written first in the call: a std::set does
    // not keep the order in which its members were given.
    EXPECT_EQ(warm[0].rfind("Warm-up completed for 15s", 0), 0u);
  }
  // Only the 15 s model is needed: a cache without the 5 s model is not fetched again.
  fs::remove_all(home.kokoro() / "kokoro_21_5s.mlmodelc");
  const TtsModels only = TtsModels::download(std::set<Variant>{Variant::fifteenSecond});
  EXPECT_EQ(only.availableVariants(), std::set<Variant>{Variant::fifteenSecond});
  // Asking for a variant that was not loaded gives null and does not throw.
  EXPECT_EQ(only.model(Variant::fiveSecond), nullptr);
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST(TtsModelsTest, WarmUpFailureOnlyWarns) {
  KokoroHome home;
  // A model that wants one more input than warm-up gives it.
  describedModel(home.kokoro() / "kokoro_21_5s.mlmodelc",
                 {testing::feature("input_ids", {1, 8}, MultiArrayDataType::Int32), testing::feature("speed", {1})});
  LogRecorder log;
  const TtsModels models = TtsModels::download();
  // The model stays usable: a failed warm-up does not count as a failed load and starts no new
  // download.
  EXPECT_NE(models.model(Variant::fiveSecond), nullptr);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Warm-up prediction failed for variant 5s: "));
  EXPECT_FALSE(log.contains("Warm-up prediction failed for variant 15s"));
}

TEST(TtsModelsTest, BrokenCachedModelIsFetchedAgainOnceKeepingHandPlacedFiles) {
  // The hub serves this intact copy, while the private home below gets a damaged one.
  testing::TempDir good;
  testing::writeFixtureKokoroFolder(good.path());
  FakeHub hub;
  hub.addRepository(kRepository, good.path());
  KokoroHome home;
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  // Only the contents are spoiled. The file still exists, so a check for presence passes and the
  // failure comes from loading it.
  testing::writeFile(home.kokoro() / "kokoro_21_5s.mlmodelc" / "model.pt", "not a model");
  testing::writeFile(home.voices() / "my_voice.json", "[1, 2, 3]");

  LogRecorder log;
  const TtsModels models = TtsModels::download();
  EXPECT_EQ(models.availableVariants().size(), 2u);
  // Exactly one line of each kind shows that the retry ran once and that its own load succeeded.
  EXPECT_EQ(linesWith(log, "First load failed: ").size(), 1u);
  EXPECT_EQ(linesWith(log, "Deleting cache and re-downloading\u2026").size(), 1u);
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "First load failed: "));
  EXPECT_EQ(testing::readFile(home.kokoro() / "kokoro_21_5s.mlmodelc" / "model.pt"),
            testing::readFile(good.path() / "kokoro_21_5s.mlmodelc" / "model.pt"));
  // A voice nobody can fetch again survives the re-download.
  EXPECT_EQ(testing::readFile(home.voices() / "my_voice.json"), "[1, 2, 3]");
}

TEST(TtsModelsTest, SecondFailurePutsTheOldFolderBack) {
  FakeHub hub;  // serves nothing
  KokoroHome home;
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  testing::writeFile(home.kokoro() / "kokoro_21_5s.mlmodelc" / "model.pt", "not a model");
  testing::writeFile(home.voices() / "my_voice.json", "[1, 2, 3]");
  // The load fails on the damaged model, and the retry then fails because the hub has nothing to
  // give.
  EXPECT_ANY_THROW(TtsModels::download());
  EXPECT_EQ(testing::readFile(home.voices() / "my_voice.json"), "[1, 2, 3]");
  // Even the damaged model comes back byte for byte: a failed retry leaves the cache as it was
  // found.
  EXPECT_EQ(testing::readFile(home.kokoro() / "kokoro_21_5s.mlmodelc" / "model.pt"), "not a model");
  // The cache folder must be the only entry beside itself, so neither the set-aside copy nor a
  // half-finished download may remain.
  for (const auto& e : fs::directory_iterator(home.kokoro().parent_path()))
    EXPECT_EQ(e.path().filename(), "kokoro") << "left behind: " << e.path();
}

// Before: the retry put back every file of the set-aside folder that the fresh download did not
// bring, the mark of the first attempt's cut download among them: the variant, complete now, no
// longer started without the hub ("Could not connect to the server").
TEST(TtsModelsTest, ARetryAfterACutDownloadLeavesTheVariantComplete) {
  testing::TempDir good;
  testing::writeFixtureKokoroFolder(good.path());
  FakeHub hub;
  hub.addRepository(kRepository, good.path());
  testing::PrivateHome home;
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  // Cuts the body of model.pt short, so the first attempt fails in the middle of its download and
  // the retry has to complete the variant.
  hub.injectFault(FakeHub::filePath(kRepository, "kokoro_21_5s.mlmodelc/model.pt"), FakeHub::Fault::truncatedBody(1));
  LogRecorder log;
  EXPECT_EQ(TtsModels::download(std::set<Variant>{Variant::fiveSecond}).availableVariants().size(), 1u);
  EXPECT_EQ(linesWith(log, "First load failed: ").size(), 1u);

  // Overrides the registry for the rest of the test. No hub can be reached now, so the second call
  // succeeds only if the files on disk are taken as complete.
  testing::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
  try {
    EXPECT_EQ(TtsModels::download(std::set<Variant>{Variant::fiveSecond}).availableVariants().size(), 1u);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

}  // namespace
}  // namespace vornic
