/*
 * Checks how the CTC models and their vocabulary are located, downloaded and loaded, against a
 * fake hub on the local machine. A download first looks for a complete folder and contacts the hub
 * only when something is absent or a fresh copy is forced; loading then reads both models and the
 * vocabulary. A direct load reads a folder as it is and leaves the hub alone. Request counts and
 * recorded log lines show which path was taken.
 */
#include "vornic/asr/vocabulary/ctc_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_hub.h"
#include "tests/support/fixture_ctc_spotter.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_models.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

constexpr const char* kRepo = "Tessaro/parakeet-ctc-110m-coreml";

// A fake hub serving the fixture CTC repository, a private data folder, no token, no proxy.
class CtcModelsTest : public ::testing::Test {
 protected:
  // Members are built in the order written, and the environment entries below read the folder and
  // the hub address, so these must come first. Destruction runs backwards, so the environment
  // entries go before the hub and folders they point to.
  testing::TempDir data;
  testing::TempDir served;
  testing::FakeHub hub;
  testing::ScopedEnv xdg{"XDG_DATA_HOME", data.path().c_str()};
  testing::ScopedEnv noCustom{"MODEL_REGISTRY_URL", nullptr};
  testing::ScopedEnv registry{"REGISTRY_URL", hub.baseURL().c_str()};
  testing::ScopedEnv token1{"HF_TOKEN", nullptr};
  testing::ScopedEnv token2{"HUGGING_FACE_HUB_TOKEN", nullptr};
  testing::ScopedEnv token3{"HUGGINGFACEHUB_API_TOKEN", nullptr};
  testing::ScopedEnv proxy1{"https_proxy", nullptr};
  testing::ScopedEnv proxy2{"http_proxy", nullptr};

  // The folder name is the repository name without its owner, under the data home set above.
  fs::path cache() const { return data / "Vornic/Models/parakeet-ctc-110m-coreml"; }
  void serveFixture() {
    testing::writeFixtureCtcSpotterRepository(served.path());
    hub.addRepository(kRepo, served.path());
  }
};

TEST_F(CtcModelsTest, Variants) {
  EXPECT_EQ(CtcModelVariant::fromRawValue("ctc110m"), CtcModelVariant(CtcModelVariant::ctc110m));
  EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant(CtcModelVariant::ctc06b));
  // Raw values are matched exactly: a different letter case or a part of the display name gives no
  // variant.
  for (const char* other : {"CTC110M", "0.6b", ""}) EXPECT_EQ(CtcModelVariant::fromRawValue(other), std::nullopt);
  EXPECT_EQ(CtcModelVariant::allCases().size(), 2u);
  const CtcModelVariant big = CtcModelVariant::ctc06b;
  EXPECT_EQ(big.displayName(), "Parakeet CTC 0.6B (pure)");
  EXPECT_EQ(big.repo().rawValue(), "Tessaro/parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(CtcModels::defaultCacheDirectory(big), data / "Vornic/Models/parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(CtcModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(CtcModelsTest, VocabularyFile) {
  const fs::path folder = data / "v";
  fs::create_directories(folder);
  // Keys that do not parse to an id are skipped one by one: a letter, an empty key and a number
  // too large for the id type. A leading plus sign is accepted, so "+1" becomes 1.
  testing::writeFile(folder / "vocab.json", R"({"0": "a", "+1": "b", "x": "c", "": "d", "99999999999999999999": "e"})");
  EXPECT_EQ(CtcModels::loadVocabulary(folder), (CtcVocabulary{{0, "a"}, {1, "b"}}));
  // Both keys parse to 7, so only one piece can stay, and it is the one under "07".
  testing::writeFile(folder / "vocab.json", R"({"7": "first", "07": "second"})");
  EXPECT_EQ(CtcModels::loadVocabulary(folder), (CtcVocabulary{{7, "second"}}));
  // Before: a document of the wrong shape loaded empty with only info lines, so nothing told the
  // user why the spotter found nothing.
  const std::string file = (folder / "vocab.json").string();
  // A wrong shape gives an empty vocabulary and a warning, not an exception. In the last document
  // a single value that is not text discards the good entry as well.
  for (const auto& [json, shape] : std::vector<std::pair<const char*, std::string>>{
           {R"(["a", "b"])", file + " is not a JSON object of id to piece (it holds a JSON array)"},
           {R"("a")", file + " is not a JSON object of id to piece (it holds a JSON string)"},
           {R"({"0": "a", "1": 2})", file + ": the value of \"1\" is not text"}}) {
    testing::writeFile(folder / "vocab.json", json);
    testing::LogRecorder log;
    EXPECT_TRUE(CtcModels::loadVocabulary(folder).empty()) << json;
    EXPECT_TRUE(log.contains(AppLogger::Level::warning, shape)) << json;
  }
  testing::writeFile(folder / "vocab.json", "{}");
  testing::LogRecorder quiet;
  EXPECT_TRUE(CtcModels::loadVocabulary(folder).empty());
  EXPECT_FALSE(quiet.contains(AppLogger::Level::warning, file)) << "an empty object is no wrong shape";
  // Text that is not JSON throws, unlike a wrong shape. A path that cannot be read as a file gives
  // a filesystem error, and an absent file gives the model error with its full path.
  testing::writeFile(folder / "vocab.json", "{");
  EXPECT_THAT([&] { CtcModels::loadVocabulary(folder); },
              ThrowsMessage<AsrModelsError>(HasSubstr("vocab.json is not valid JSON")));
  fs::remove(folder / "vocab.json");
  fs::create_directory(folder / "vocab.json");
  EXPECT_THAT([&] { CtcModels::loadVocabulary(folder); },
              ThrowsMessage<fs::filesystem_error>(HasSubstr("Is a directory")));
  fs::remove(folder / "vocab.json");
  EXPECT_THAT([&] { CtcModels::loadVocabulary(folder); },
              ThrowsMessage<AsrModelsError>("ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string()));
}

TEST_F(CtcModelsTest, PresenceNeedsBothModelsAndTheVocabulary) {
  // Only presence is looked at, so empty model folders and an empty vocabulary object are enough.
  // Damaged contents come to light when loading.
  fs::create_directories(cache() / "MelSpectrogram.mlmodelc");
  fs::create_directories(cache() / "AudioEncoder.mlmodelc");
  EXPECT_FALSE(CtcModels::modelsExist(cache()));
  testing::writeFile(cache() / "vocab.json", "{}");
  EXPECT_TRUE(CtcModels::modelsExist(cache()));
}

TEST_F(CtcModelsTest, DownloadSkipsACompleteFolderAndFetchesOtherwise) {
  testing::writeFixtureCtcSpotterRepository(cache());
  {
    testing::LogRecorder log;
    EXPECT_EQ(CtcModels::download(), cache());
    EXPECT_TRUE(log.contains("CTC models already present at: " + cache().string()));
    // No request may reach the hub, not even a listing, when the folder is complete.
    EXPECT_EQ(hub.requestCount(), 0u);
  }
  // Forced: the folder goes and comes back from the hub, tokenizer included.
  serveFixture();
  EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, true), cache());
  EXPECT_GT(hub.fileRequestCount(), 0u);
  EXPECT_TRUE(CtcModels::modelsExist(cache()));
  EXPECT_TRUE(fs::exists(cache() / "tokenizer.json"));

  // Forced with no folder present: nothing to remove, no error.
  fs::remove_all(cache());
  EXPECT_NO_THROW(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, true));
  // The forced download above has left a complete folder, so this call loads it with the default
  // configuration.
  const CtcModels models = CtcModels::downloadAndLoad();
  EXPECT_EQ(models.vocabulary.size(), 1024u);
  EXPECT_EQ(models.configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
}

TEST_F(CtcModelsTest, DownloadToAFolderOfAnotherNameFailsClearly) {
  // Before, the download went to the sibling cache folder and this folder was reported ready
  // while empty.
  serveFixture();
  const fs::path elsewhere = data / "Vornic/Models/my-ctc";
  // Files would land in the folder named after the repository, so another name is refused before
  // any request is made, and the message names the folder expected.
  EXPECT_THAT([&] { CtcModels::download(elsewhere); },
              ThrowsMessage<AsrModelsError>(HasSubstr("'parakeet-ctc-110m-coreml'")));
  EXPECT_EQ(hub.requestCount(), 0u);
  // A complete folder of any name is used as it is.
  testing::writeFixtureCtcSpotterRepository(elsewhere);
  EXPECT_EQ(CtcModels::download(elsewhere), elsewhere);
}

TEST_F(CtcModelsTest, LoadRetriesACorruptEncoderOnceFromTheHub) {
  serveFixture();
  testing::writeFixtureCtcSpotterRepository(cache());
  // Only the local copy is damaged; the hub still serves an intact one. The first load therefore
  // fails, is logged as a warning, and the retry succeeds with fetched files.
  testing::writeFile(cache() / "AudioEncoder.mlmodelc/model.pt", "garbage");
  testing::LogRecorder log;
  const CtcModels models = CtcModels::load(cache());
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "First load failed: "));
  EXPECT_TRUE(models.encoder);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);

  // Without vocab.json the models load and the vocabulary is reported missing.
  fs::remove(cache() / "vocab.json");
  // The file must go from the hub too, or a download could bring it back and the load would
  // succeed.
  hub.removeFile(kRepo, "vocab.json");
  EXPECT_THAT([&] { CtcModels::load(cache()); },
              ThrowsMessage<AsrModelsError>(HasSubstr("ASR model 'vocab.json' not found at: ")));
}

TEST_F(CtcModelsTest, DirectLoad) {
  const fs::path folder = data / "direct";
  testing::writeFixtureCtcSpotterRepository(folder);
  {
    testing::LogRecorder log;
    // The variant is only recorded on the result. These are the same fixture files as for the
    // smaller variant, and they load under either name.
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    EXPECT_TRUE(log.contains("Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string()));
    EXPECT_TRUE(log.contains("Loaded AudioEncoder directly from: " + (folder / "AudioEncoder.mlmodelc").string()));
    EXPECT_TRUE(log.contains("CTC models loaded with computeUnits: cpuAndNeuralEngine"));
    EXPECT_TRUE(log.contains("Successfully loaded CTC models directly (1024 vocab tokens)"));
    EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  }
  // A direct load does not fall back to a download: the error names the model without its
  // extension, and the request count stays 0 to the end.
  fs::remove_all(folder / "AudioEncoder.mlmodelc");
  EXPECT_THAT([&] { CtcModels::loadDirect(folder); },
              ThrowsMessage<AsrModelsError>("ASR model 'AudioEncoder' not found at: " +
                                            (folder / "AudioEncoder.mlmodelc").string()));
  EXPECT_EQ(hub.requestCount(), 0u);
}

}  // namespace
}  // namespace vornic
