/*
 * Drives AsrModels through its whole life on disk: reading the vocabulary, judging whether a cache
 * is complete, downloading, loading and repairing. The first three tests need only temporary
 * folders and fixed values. The rest run against a local fake hub that serves fixture
 * repositories, reached because REGISTRY_URL is pointed at it. They download into a temporary
 * cache, then judge the outcome by the loaded models, the files left behind and the requests the
 * hub recorded. Those request counts only mean something when the record is cleared just before
 * the call being measured.
 */
#include "vornic/asr/parakeet/asr_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/asr/asr_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_ctc_spotter.h"
#include "tests/support/fixture_transducer.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/hub/download_utils.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using testing::TempDir;

TEST(AsrModelsTest, VocabularyForms) {
  TempDir dir;
  const fs::path repo = dir / "parakeet-tdt-0.6b-v3";
  fs::create_directories(repo);
  // Any folder name beside the repository folder reads the repository folder.
  const fs::path sibling = dir / "elsewhere";
  struct Case {
    std::string json;
    AsrVocabulary expected;
  };
  // In the object form a key counts only if all of it reads as an integer that fits: "+2" gives 2
  // and "-3" gives -3, while "x", "1 " with its trailing space and the twenty-digit key are
  // skipped without an error. "7" and "+7" name the same id, so one entry is left, holding the
  // value of "+7".
  const Case good[] = {
      {R"(["a", "b"])", {{0, "a"}, {1, "b"}}},
      {R"({"1": "a", "x": "b", "+2": "c", "-3": "d", "1 ": "e", "99999999999999999999": "f"})",
       {{1, "a"}, {2, "c"}, {-3, "d"}}},
      {R"({"7": "first", "+7": "second"})", {{7, "second"}}},
      {R"([])", {}},
  };
  for (const auto& c : good) {
    testing::writeFile(repo / "parakeet_vocab.json", c.json);
    EXPECT_EQ(AsrModels::loadVocabulary(sibling, AsrModelVersion::v3), c.expected) << c.json;
  }
  // These are all valid JSON of the wrong shape. One wrong element is enough to refuse the whole
  // file, unlike a bad key, which is just skipped.
  for (const char* bad : {"5", R"(["a", 1])", R"({"1": 2})", "\"text\""}) {
    testing::writeFile(repo / "parakeet_vocab.json", bad);
    EXPECT_THAT([&] { AsrModels::loadVocabulary(sibling, AsrModelVersion::v3); },
                ThrowsMessage<AsrModelsError>("Failed to load ASR models: Vocabulary file has unexpected format"))
        << bad;
  }
  // Text that is not JSON at all gets its own message, so a file cut short can be told from one
  // with the wrong layout.
  testing::writeFile(repo / "parakeet_vocab.json", "[\"a\",");
  EXPECT_THAT([&] { AsrModels::loadVocabulary(sibling, AsrModelVersion::v3); },
              ThrowsMessage<AsrModelsError>("Failed to load ASR models: Vocabulary parsing failed"));
  // The error for a missing file gives the path that was really looked up, inside the repository
  // folder, not the sibling path the caller passed.
  fs::remove(repo / "parakeet_vocab.json");
  EXPECT_THAT([&] { AsrModels::loadVocabulary(sibling, AsrModelVersion::v3); },
              ThrowsMessage<AsrModelsError>("ASR model 'parakeet_vocab.json' not found at: " +
                                            (repo / "parakeet_vocab.json").string()));
}

TEST(AsrModelsTest, PresenceNeedsEveryModelAndTheVocabulary) {
  TempDir dir;
  const fs::path v3 = dir / "parakeet-tdt-0.6b-v3";
  // The model folders are created empty, so a true answer below shows that modelsExist goes by
  // presence alone and does not look inside them. Opening the models is left to isModelValid.
  for (const auto& name : ModelNames::ASR::requiredModels()) fs::create_directories(v3 / name);
  EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3));
  testing::writeFile(v3 / "parakeet_vocab.json", "[]");
  EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3));
  EXPECT_TRUE(AsrModels::modelsExist(dir / "some-other-name"));  // read as v3

  const fs::path fused = dir / "parakeet-tdt-ctc-110m";
  for (const auto& name : ModelNames::ASR::requiredModelsFused()) fs::create_directories(fused / name);
  testing::writeFile(fused / "parakeet_vocab.json", "[]");
  EXPECT_TRUE(AsrModels::modelsExist(dir / "PARAKEET-TDT-CTC-110M"));
  // A folder that is complete for one version does not count for another: asked about v2, the
  // fused set of files is not enough.
  EXPECT_FALSE(AsrModels::modelsExist(fused, AsrModelVersion::v2));
}

TEST(AsrModelsTest, ConfigurationsAndVersions) {
  {
    // Each ScopedEnv sits in its own block so that its setting of CI ends before the next case.
    // With CI set the compute units drop to cpuOnly; the second block takes the variable away and
    // gets cpuAndNeuralEngine. The false argument is what turns off low precision accumulation.
    testing::ScopedEnv ci("CI", "");
    EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits, ComputeUnits::cpuOnly);
    EXPECT_FALSE(AsrModels::optimizedConfiguration(false).allowLowPrecisionAccumulationOnGPU);
  }
  {
    testing::ScopedEnv ci("CI", nullptr);
    EXPECT_EQ(AsrModels::optimizedConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  }
  EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(AsrModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(AsrModels::defaultCacheDirectory().filename(), "parakeet-tdt-0.6b-v3");
  // Version and repository names do not always match: tdtJa takes its models from parakeetCtcJa.
  EXPECT_EQ(AsrModelVersion(AsrModelVersion::tdtJa).repo(), Repo::parakeetCtcJa);
  EXPECT_EQ(AsrModelVersion(AsrModelVersion::v2).blankId(), 1024);
  EXPECT_EQ(AsrModelVersion(AsrModelVersion::tdtCtc110m).encoderHiddenSize(), 512);
  // The std::string on one side makes this compare the text; two char pointers would be compared
  // by address.
  EXPECT_EQ(AsrModelsError::modelCompilationFailed("x").what(),
            std::string("Failed to compile ASR models: x. Try deleting the models and re-downloading."));
  EXPECT_EQ(AsrModelsError::downloadFailed("x").what(), std::string("Failed to download ASR models: x"));
}

// Gives each test its own hub, served folder and cache. Members are built in the order declared
// and destroyed in reverse, so the environment is restored first, then the hub goes, and the
// folder it serves from is deleted after it.
class AsrModelsHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFixtureRepository(served_ / "v3");
    hub_.addRepository(Repo(Repo::parakeet).remotePath(), served_ / "v3");
  }
  TempDir served_;
  TempDir cache_;
  testing::FakeHub hub_;
  // Has to stay below hub_, because its initialiser asks the running hub for its URL.
  testing::ScopedEnv registry_{"REGISTRY_URL", hub_.baseURL().c_str()};
};

TEST_F(AsrModelsHubTest, DownloadsLoadsAndTranscribes) {
  const fs::path target = cache_ / "parakeet-tdt-0.6b-v3";
  AsrModels models = AsrModels::downloadAndLoad(target);
  EXPECT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
  EXPECT_FALSE(models.ctcHead);
  EXPECT_EQ(models.vocabulary.size(), 1024u);
  EXPECT_EQ(models.configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(AsrModels::modelsExist(target, AsrModelVersion::v3));

  AsrManager manager;
  manager.loadModels(models);
  // The audio is 200 * 1280 = 256000 samples, which is 16 s at 16 kHz. Comparing the text with the
  // script's expected text shows that the downloaded models and the vocabulary work together, not
  // merely that they opened.
  const auto script = testing::makeScript(200, 21);
  EXPECT_EQ(manager.transcribe(testing::scriptedAudio(script, 200 * 1280)).text, testing::expectedText(script));

  // Present now: no request reaches the hub.
  hub_.clearRequests();
  EXPECT_EQ(AsrModels::download(target), target);
  EXPECT_TRUE(hub_.requests().empty());
}

// Before: the load-with-retry path built its own configuration, so a caller's thread count
// never reached the runtime (two threads asked, four used).
TEST_F(AsrModelsHubTest, CallersConfigurationReachesEveryModel) {
  ModelConfiguration configuration = AsrModels::defaultConfiguration();
  configuration.threadCount = 2;
  // Both values differ from what the loader would choose by itself (the default units are
  // cpuAndNeuralEngine). With default values here, the checks below would pass even if the
  // caller's configuration were dropped.
  configuration.computeUnits = ComputeUnits::cpuAndGPU;
  AsrModels models = AsrModels::downloadAndLoad(cache_ / "parakeet-tdt-0.6b-v3", configuration);
  for (const auto& model : {models.preprocessor, models.encoder, models.decoder, models.joint})
    EXPECT_EQ(model->configuration().threadCount, 2) << model->url();
  // The preprocessor keeps its own compute units; the others take the caller's.
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(models.encoder->configuration().computeUnits, ComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.joint->configuration().computeUnits, ComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.configuration.threadCount, 2);
}

TEST_F(AsrModelsHubTest, ForcedDownloadFetchesAgainAndValidationOpensEveryModel) {
  TempDir data;
  // The calls below name no folder and so use the default cache directory. Moving XDG_DATA_HOME
  // into a temporary folder keeps the test away from the user's real models, which a forced
  // download would delete.
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  EXPECT_FALSE(AsrModels::isModelValid());
  const fs::path target = AsrModels::download();
  EXPECT_EQ(target, AsrModels::defaultCacheDirectory());
  EXPECT_TRUE(AsrModels::isModelValid());

  // The file stays in place and only its content is spoiled, so a check by presence would still
  // pass. isModelValid notices because it opens the model.
  testing::writeFile(target / "Decoder.mlmodelc" / "model.pt", "garbage");
  EXPECT_FALSE(AsrModels::isModelValid());
  hub_.clearRequests();
  // The force flag is needed: every file is present, and a plain download would return without
  // asking the hub for anything.
  AsrModels::download(std::nullopt, true);
  EXPECT_FALSE(hub_.requests().empty());
  EXPECT_TRUE(AsrModels::isModelValid());
}

// Before: a forced download deleted the folder it was given, so a caller passing the whole
// models folder lost every other model in it.
TEST_F(AsrModelsHubTest, ForcedDownloadRemovesOnlyTheFolderTheModelsAreStoredIn) {
  // The models are stored beside the folder passed in, so for cache_/Models they go to
  // cache_/parakeet-tdt-0.6b-v3. The forced delete has to hit that folder, where stale.txt lies,
  // and leave cache_/Models alone.
  const fs::path models = cache_ / "Models";
  testing::writeFile(models / "other-repo" / "keep.txt", "keep");
  testing::writeFile(cache_ / "parakeet-tdt-0.6b-v3" / "stale.txt", "stale");
  AsrModels::download(models, true);
  EXPECT_EQ(testing::readFile(models / "other-repo" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(cache_ / "parakeet-tdt-0.6b-v3" / "stale.txt"));
  EXPECT_TRUE(AsrModels::modelsExist(cache_ / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3));
}

TEST_F(AsrModelsHubTest, MissingEncoderFailsTheLoadAfterTheRetry) {
  hub_.addRepository(Repo(Repo::parakeet).remotePath(), served_ / "v3");
  fs::remove_all(served_ / "v3" / "Encoder.mlmodelc");
  hub_.addRepository(Repo(Repo::parakeet).remotePath(), served_ / "v3");
  // Only the name of the missing folder is pinned. Matching on std::exception leaves the concrete
  // error type and the rest of the wording free to change.
  EXPECT_THAT([&] { AsrModels::load(cache_ / "parakeet-tdt-0.6b-v3"); },
              ThrowsMessage<std::exception>(HasSubstr("Encoder.mlmodelc")));
}

// Before: a first download cut or killed while the vocabulary came (it is fetched after the model
// folders) left a cache that no later start completed: every start failed with "ASR model
// 'parakeet_vocab.json' not found" until the user deleted the cache.
TEST_F(AsrModelsHubTest, AnInterruptedFirstDownloadIsCompletedByTheNextStart) {
  const std::string remote = Repo(Repo::parakeet).remotePath();
  const std::string vocabulary = testing::FakeHub::filePath(remote, "parakeet_vocab.json");
  // Three ways to reach the same state, model folders complete but no vocabulary. SCOPED_TRACE
  // prints the case as its number, 0 to 2 in this order.
  enum class Interruption { cutByTheHub, processKilled, vocabularyDeleted };
  for (const auto interruption :
       {Interruption::cutByTheHub, Interruption::processKilled, Interruption::vocabularyDeleted}) {
    SCOPED_TRACE(static_cast<int>(interruption));
    TempDir cache;
    const fs::path target = cache / "parakeet-tdt-0.6b-v3";
    switch (interruption) {
      case Interruption::cutByTheHub:
        hub_.injectFault(vocabulary, testing::FakeHub::Fault::truncatedBody());
        EXPECT_THROW(AsrModels::download(target), std::exception);
        break;
      case Interruption::processKilled:
        // The hub holds the vocabulary request open, so the child process is stuck at that very
        // point when heldCount reaches 1 and it is killed. This fixes the moment of the kill
        // without relying on timing.
        hub_.injectFault(vocabulary, testing::FakeHub::Fault::held(1));
        EXPECT_EQ(testing::runAndKillWhen([&] { return hub_.heldCount() == 1; }, [&] { AsrModels::download(target); }),
                  "");
        break;
      case Interruption::vocabularyDeleted:
        AsrModels::download(target);
        fs::remove(target / "parakeet_vocab.json");
        break;
    }
    EXPECT_FALSE(AsrModels::modelsExist(target, AsrModelVersion::v3));

    // The next start, with the network back.
    hub_.clearFaults();
    // Forgets the traffic of the interrupted download, so that the count of one file below belongs
    // to the next start alone.
    hub_.clearRequests();
    AsrModels models = AsrModels::load(AsrModels::download(target));
    AsrManager manager;
    manager.loadModels(models);
    const auto script = testing::makeScript(120, 5);
    EXPECT_EQ(manager.transcribe(testing::scriptedAudio(script, 120 * 1280)).text, testing::expectedText(script));
    EXPECT_EQ(hub_.fileRequestCount(), 1u) << "only the vocabulary is fetched again";
    // No hidden entry may stay in the cache, neither from the interrupted download nor from the
    // one that completed it.
    EXPECT_EQ(testing::hiddenEntries(cache.path()), std::vector<std::string>{});
  }
}

TEST_F(AsrModelsHubTest, SmallModelLoadsWithoutItsCtcHead) {
  testing::FixtureTransducerSpec spec;
  // A fused repository has no separate encoder, which is why encoder is null and
  // usesSplitFrontend() is false after the load. The hidden size of 512 agrees with what
  // tdtCtc110m reports.
  spec.fused = true;
  spec.encoderHidden = 512;
  spec.decoderLayers = 1;
  spec.blankId = 1024;
  testing::writeFixtureRepository(served_ / "small", spec);
  // The CTC repository is not registered with the hub here, so the head cannot be fetched. The
  // load must still succeed and just leave ctcHead null.
  hub_.addRepository(Repo(Repo::parakeetTdtCtc110m).remotePath(), served_ / "small");
  AsrModels models = AsrModels::downloadAndLoad(cache_ / "parakeet-tdt-ctc-110m", std::nullopt,
                                                AsrModelVersion::tdtCtc110m);
  EXPECT_FALSE(models.encoder);
  EXPECT_FALSE(models.ctcHead);
  EXPECT_FALSE(models.usesSplitFrontend());
  EXPECT_EQ(models.version, AsrModelVersion::tdtCtc110m);
}

// Before: the small recogniser asked the CTC repository for its head, which that repository's
// catalogue does not name: the head was never fetched, and each load set the CTC folder aside
// and fetched the repository's models again (10, 5 and 5 files in three loads), to run without
// its head all the same.
TEST_F(AsrModelsHubTest, SmallModelsCtcHeadIsFetchedOnceWithTheCtcRepository) {
  testing::FixtureTransducerSpec spec;
  spec.fused = true;
  spec.encoderHidden = 512;
  spec.decoderLayers = 1;
  spec.blankId = 1024;
  testing::writeFixtureRepository(served_ / "small", spec);
  hub_.addRepository(Repo(Repo::parakeetTdtCtc110m).remotePath(), served_ / "small");
  const std::string ctc = Repo(Repo::parakeetCtc110m).remotePath();
  testing::writeFixtureCtcSpotterRepository(served_ / "ctc");
  testing::writeFixtureCtcHead(served_ / "ctc-with-head");
  // Builds a second folder that differs from the first only by the head. The head is written
  // before this loop because fs::copy does not create a missing parent folder.
  for (const auto& entry : fs::directory_iterator(served_ / "ctc"))
    fs::copy(entry.path(), served_ / "ctc-with-head" / entry.path().filename(), fs::copy_options::recursive);

  // Counts the requests whose path starts with the CTC repository's file prefix; rfind with
  // position 0 is a starts-with test. Requests for the small model's own files are left out.
  const auto ctcFilesFetched = [&] {
    const std::string prefix = testing::FakeHub::filePath(ctc, "");
    size_t n = 0;
    for (const auto& request : hub_.requests()) n += request.path.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  // Gives the number of requests a full fetch should cause, one for each regular file, so the
  // expected counts follow the fixtures.
  const auto filesBelow = [](const fs::path& folder) {
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  };
  struct Row {
    const char* name;
    bool headServed;
    bool hubReachable;
    size_t firstLoadFetches;
  };
  const Row rows[] = {
      {"head served", true, true, filesBelow(served_ / "ctc-with-head")},
      {"head not served", false, true, filesBelow(served_ / "ctc")},
      // The CTC models are cached (a custom vocabulary used them); the head cannot be fetched.
      {"hub unreachable", true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir cache;
    const fs::path target = cache / "parakeet-tdt-ctc-110m";
    const fs::path ctcFolder = cache / Repo(Repo::parakeetCtc110m).folderName();
    hub_.addRepository(ctc, served_ / (row.headServed ? "ctc-with-head" : "ctc"));
    AsrModels::download(target, false, AsrModelVersion::tdtCtc110m);
    // Held in an optional so that the override starts only after the downloads of this row, which
    // still need the hub, and ends with the row, giving the next one the hub's URL back.
    std::optional<testing::ScopedEnv> unreachable;
    if (!row.hubReachable) {
      DownloadUtils::downloadRepo(Repo::parakeetCtc110m, cache.path());
      unreachable.emplace("REGISTRY_URL", "http://127.0.0.1:9");
    }
    // The first load may fetch the CTC files; the second and third must fetch none, even when the
    // head never came.
    for (int load = 0; load < 3; ++load) {
      SCOPED_TRACE("load " + std::to_string(load));
      hub_.clearRequests();
      // Must exist before the load, since the checks below look for messages written during it.
      testing::LogRecorder log;
      const AsrModels models = AsrModels::load(target, std::nullopt, AsrModelVersion::tdtCtc110m);
      EXPECT_EQ(ctcFilesFetched(), load == 0 ? row.firstLoadFetches : 0u);
      // The head needs both conditions. In the unreachable row the CTC models are already cached,
      // yet the plain repository download did not bring the head with them.
      EXPECT_EQ(models.ctcHead != nullptr, row.headServed && row.hubReachable);
      if (row.hubReachable) {
        EXPECT_FALSE(log.contains("Deleting cache")) << "a second download cannot bring what the hub does not list";
      }
      if (!row.headServed) {
        // A missing head does not fail the load; the log line is where the reason shows.
        EXPECT_TRUE(log.contains("CTC head model not available: Model file not found: CtcHead.mlmodelc"));
      }
      // The CTC models stay where a vocabulary load finds them.
      EXPECT_TRUE(fs::exists(ctcFolder / "AudioEncoder.mlmodelc" / "coremldata.bin"));
      EXPECT_TRUE(fs::exists(ctcFolder / "vocab.json"));
    }
    EXPECT_EQ(testing::hiddenEntries(cache.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vornic
