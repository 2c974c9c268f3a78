#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/hub/hub_test_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture_model.h"
#include "tests/support/guarded_child.h"
#include "tests/support/shared_cache.h"
#include "vornic/core/private_temporary_file.h"
#include "vornic/hub/download_utils.h"

using namespace vornic;
using namespace vornic::hubtest;
using DownloadUtils::DownloadPhase;
namespace fs = std::filesystem;

namespace {

const std::string kTdtJa = Repo(Repo::parakeetTdtJa).remotePath();
const std::vector<std::string> kNames = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc",
                                         "Jointerv2.mlmodelc"};

vt::FixtureModelSpec identitySpec() {
  vt::FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["y"] = x["a"] + 1.0
    return out
)";
  spec.description.inputs = {vt::feature("a", {1, 2})};
  spec.description.outputs = {vt::feature("y", {1, 2})};
  return spec;
}

class LoadModelsTest : public HubTest {
 protected:
  vt::TempDir source{"vornic-hub-source"};

  // A repository of four fixture models plus a vocabulary, served by the hub.
  void serveFixtureRepository() {
    for (const auto& name : kNames) vt::writeFixtureModel(source / name, identitySpec());
    vt::writeFile(source / "vocab.json", R"({"0":"a"})");
    hub->addRepository(kTdtJa, source.path());
  }
  fs::path repoFolder() const { return models() / "parakeet-tdt-ja"; }

  // A start in a child process, on this test's hub and cache (answered by answerStarts()), as
  // on another machine that shares the cache over a network file system.
  vt::StartedChild startOnMachine(const std::string& machine) {
    vt::ChildOptions options{vt::networkCacheEnvironment(machine)};
    options.environment.push_back("VORNIC_TEST_HUB=" + hub->baseURL());
    options.environment.push_back("VORNIC_TEST_MODELS=" + models().string());
    return vt::startGuardedChild("start", options);
  }
  static void answerStarts() {
    vt::answerGuardedChild("start", [] {
      ::setenv("REGISTRY_URL", std::getenv("VORNIC_TEST_HUB"), 1);
      const auto loaded = DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, std::getenv("VORNIC_TEST_MODELS"));
      return "loaded " + std::to_string(loaded.size());
    });
  }
  // Waits (generously: the machine may be loaded) until `found` holds.
  static bool eventually(const std::function<bool()>& found) {
    return vt::eventually(found, std::chrono::seconds(120));
  }
  // The hidden entries below the models folder that begin with `prefix`.
  std::vector<std::string> hiddenStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : vt::hiddenEntries(models()))
      if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
    return found;
  }
};

}  // namespace

TEST_F(LoadModelsTest, FetchesThenLoadsAndSecondCallMakesNoRequest) {
  serveFixtureRepository();
  ProgressLog first;
  auto loaded = DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models(), ComputeUnits::cpuOnly, std::nullopt,
                                          first.handler());
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded.at("Encoder.mlmodelc")->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_TRUE(loaded.at("Encoder.mlmodelc")->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(first.reports.front().phase, DownloadPhase::listing());
  EXPECT_EQ(first.reports.back().phase, DownloadPhase::compiling(""));
  EXPECT_EQ(first.reports.back().fractionCompleted, 1.0);

  hub->clearRequests();
  ProgressLog cached;
  loaded = DownloadUtils::loadModels(Repo::parakeetTdtJa, {"Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"},
                                     models(), ComputeUnits::all, std::nullopt, cached.handler());
  EXPECT_EQ(hub->requestCount(), 0u);
  ASSERT_EQ(cached.reports.size(), 5u);
  const std::vector<std::pair<double, DownloadPhase>> expected = {
      {0.5, DownloadPhase::downloading(0, 0)},
      {0.5, DownloadPhase::compiling("Encoder.mlmodelc")},
      {0.5 + 0.5 / 3, DownloadPhase::compiling("Decoderv2.mlmodelc")},
      {0.5 + 1.0 / 3, DownloadPhase::compiling("Jointerv2.mlmodelc")},
      {1.0, DownloadPhase::compiling("")},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(cached.reports[i].fractionCompleted, expected[i].first, 1e-9) << i;
    EXPECT_EQ(cached.reports[i].phase, expected[i].second) << i;
  }

  ProgressLog empty;
  EXPECT_TRUE(DownloadUtils::loadModels(Repo::parakeetTdtJa, {}, models(), ComputeUnits::all, std::nullopt,
                                        empty.handler())
                  .empty());
  EXPECT_EQ(empty.reports.back().phase, DownloadPhase::compiling(""));
}

TEST_F(LoadModelsTest, CorruptCachedModelIsDeletedFetchedAgainAndLoadedOnce) {
  serveFixtureRepository();
  DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  vt::writeFile(repoFolder() / "Encoder.mlmodelc" / "model.pt", "garbage, not a TorchScript archive");
  hub->clearRequests();

  ::testing::internal::CaptureStderr();
  auto loaded = DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.size(), 4u);
  EXPECT_NE(log.find("First load failed: "), std::string::npos) << log;
  EXPECT_GT(hub->fileRequestCount(), 0u);
  EXPECT_NE(vt::readFile(repoFolder() / "Encoder.mlmodelc" / "model.pt"), "garbage, not a TorchScript archive");
  // Nothing is left beside the repository folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(models())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(LoadModelsTest, MissingCoremldataIsLoggedAndRepaired) {
  serveFixtureRepository();
  DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  fs::remove(repoFolder() / "Decoderv2.mlmodelc" / "coremldata.bin");
  ::testing::internal::CaptureStderr();
  DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Missing coremldata.bin in Decoderv2.mlmodelc"), std::string::npos) << log;
  EXPECT_NE(log.find("First load failed: Missing coremldata.bin in model: Decoderv2.mlmodelc"), std::string::npos);
  EXPECT_TRUE(fs::exists(repoFolder() / "Decoderv2.mlmodelc" / "coremldata.bin"));
}

// Before: a name the hub does not list was looked for again after a second download of the
// whole repository, which could not bring it.
TEST_F(LoadModelsTest, NameTheHubDoesNotListFailsWithoutARetry) {
  serveFixtureRepository();
  DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  hub->clearRequests();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(errorText([&] { DownloadUtils::loadModels(Repo::parakeetTdtJa, {"Nothing.mlmodelc"}, models()); }),
            "Model file not found: Nothing.mlmodelc");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Deleting cache"), std::string::npos) << log;
  EXPECT_EQ(hub->fileRequestCount(), 0u);
  EXPECT_EQ(DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models()).size(), kNames.size());

  // A model path that is a file.
  vt::writeFile(repoFolder() / "Plain.mlmodelc", "file");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(errorText([&] { DownloadUtils::loadModels(Repo::parakeetTdtJa, {"Plain.mlmodelc"}, models()); }),
            "Model file not found: Plain.mlmodelc");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "First load failed: Model path is not a directory: Plain.mlmodelc"),
            std::string::npos);
}

// Before: the retry deleted the cached folder first, so when the hub could not be reached the
// user lost models that could not be fetched again.
TEST_F(LoadModelsTest, RetryThatCannotReachTheHubKeepsThePreviousModels) {
  serveFixtureRepository();
  DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  vt::writeFile(repoFolder() / "Encoder.mlmodelc" / "model.pt", "corrupt");
  vt::writeFile(repoFolder() / "user-notes.txt", "precious");

  const std::string base = hub->baseURL();
  hub.reset();
  vt::ScopedEnv registry2("REGISTRY_URL", base.c_str());
  ::testing::internal::CaptureStderr();
  try {
    DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
    FAIL() << "expected the hub to be unreachable";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::cannotConnect);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(vt::readFile(repoFolder() / "user-notes.txt"), "precious");
  EXPECT_EQ(vt::readFile(repoFolder() / "Encoder.mlmodelc" / "model.pt"), "corrupt");
  EXPECT_TRUE(fs::exists(repoFolder() / "Preprocessor.mlmodelc" / "model.pt"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(models())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Before: when the second download succeeded and only loading failed, the old folder was put
// back, so every start downloaded the repository again.
TEST_F(LoadModelsTest, RetryKeepsACompleteNewDownloadEvenWhenItsLoadFails) {
  serveFixtureRepository();
  DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  vt::writeFile(repoFolder() / "Encoder.mlmodelc" / "model.pt", "old and broken");
  vt::writeFile(source / "Encoder.mlmodelc" / "model.pt", "new and broken too");
  hub->addRepository(kTdtJa, source.path());
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models()), std::exception);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(vt::readFile(repoFolder() / "Encoder.mlmodelc" / "model.pt"), "new and broken too");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(models())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Before: a repository of folders compiled for another runtime was downloaded, deleted,
// downloaded again and refused as a missing file.
TEST_F(LoadModelsTest, FoldersCompiledForAnotherRuntimeAreRefusedWithoutARetry) {
  for (const auto& name : kNames) {
    vt::writeFile(source / name / "coremldata.bin", std::string("\x08\x01\x12\x00", 4));
    vt::writeFile(source / name / "weights" / "weight.bin", "w");
  }
  vt::writeFile(source / "vocab.json", R"({"0":"a"})");
  hub->addRepository(kTdtJa, source.path());
  ::testing::internal::CaptureStderr();
  try {
    DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
    FAIL() << "loaded";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::unsupportedFormat);
    EXPECT_NE(std::string(e.what()).find("Preprocessor.mlmodelc"), std::string::npos) << e.what();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Deleting cache"), std::string::npos) << log;
  // One download of each file, kept.
  EXPECT_EQ(hub->fileRequestCount(), 2 * kNames.size() + 1);
  EXPECT_TRUE(fs::exists(repoFolder() / "Encoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(LoadModelsTest, RateLimitDuringFirstDownloadIsRetriedFromScratch) {
  serveFixtureRepository();
  hub->injectFault(vt::FakeHub::filePath(kTdtJa, "Jointerv2.mlmodelc/model.pt"), vt::FakeHub::Fault::status(503, 1));
  ::testing::internal::CaptureStderr();
  auto loaded = DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.size(), 4u);
  EXPECT_NE(log.find("First load failed: Hugging Face rate limit encountered: Rate limited while downloading "
                     "Jointerv2.mlmodelc/model.pt"),
            std::string::npos)
      << log;
}

TEST_F(LoadModelsTest, UnsafeModelNamesAreRefusedBeforeAnythingHappens) {
  serveFixtureRepository();
  DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  hub->clearRequests();
  for (const std::string bad : {"../parakeet-tdt-ja", "/etc", "a/../../b"}) {
    EXPECT_EQ(errorText([&] { DownloadUtils::loadModels(Repo::parakeetTdtJa, {bad}, models()); }),
              "Refused a path that leaves the model folder: " + bad);
  }
  EXPECT_EQ(hub->requestCount(), 0u);
  EXPECT_TRUE(fs::exists(repoFolder() / "Encoder.mlmodelc" / "model.pt"));
}

// Before: every start killed mid-file left its partial file in the repository folder, a start
// killed while fetching a damaged repository again left the old one moved aside beside the cache,
// and an interrupted download was never completed once every model folder existed.
TEST_F(LoadModelsTest, KilledStartsLeaveNothingBehindAndTheNextStartFetchesOnlyWhatIsMissing) {
  serveFixtureRepository();
  const auto start = [&] { DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models()); };
  // Three starts, each killed while one file comes, the vocabulary (outside the model folders) last.
  int held = 0;
  for (const char* file : {"Encoder.mlmodelc/model.pt", "Jointerv2.mlmodelc/model.pt", "vocab.json"}) {
    hub->injectFault(vt::FakeHub::filePath(kTdtJa, file), vt::FakeHub::Fault::held(1));
    ++held;
    EXPECT_EQ(vt::runAndKillWhen([&] { return hub->heldCount() == held; }, start), "") << file;
  }
  hub->clearRequests();
  EXPECT_EQ(DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models()).size(), 4u);
  EXPECT_EQ(hub->fileRequestCount(), 1u) << "only the vocabulary was missing";
  EXPECT_EQ(vt::readFile(repoFolder() / "vocab.json"), R"({"0":"a"})");
  EXPECT_EQ(vt::hiddenEntries(models()), std::vector<std::string>{});

  // A start killed while it fetches a damaged repository again (damaged so that no model runs
  // in the child: a forked child must not start the parent's inference threads).
  fs::remove(repoFolder() / "Preprocessor.mlmodelc" / "coremldata.bin");
  hub->injectFault(vt::FakeHub::filePath(kTdtJa, "Preprocessor.mlmodelc/model.pt"), vt::FakeHub::Fault::held(1));
  ++held;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vt::runAndKillWhen([&] { return hub->heldCount() == held; }, start), "");
  ::testing::internal::GetCapturedStderr();

  // What a process without unnamed files left when it died, and what a running one is writing.
  const fs::path encoderFile = repoFolder() / "Encoder.mlmodelc" / "model.pt";
  EXPECT_EQ(vt::runInChild([&] {
              fs::create_directories(encoderFile.parent_path());
              PrivateTemporaryFile::beside(encoderFile).keep();
              return std::string("made");
            }),
            "made");
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(release[1]);
    try {
      PrivateTemporaryFile running = PrivateTemporaryFile::beside(repoFolder() / "vocab.json");
      char byte;
      (void)!::read(release[0], &byte, 1);
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(release[0]);
  const auto writing = [&] {
    for (const auto& entry : vt::hiddenEntries(repoFolder()))
      if (entry.rfind(".vocab.json.partial-", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(vt::eventually(writing, std::chrono::seconds(60)));

  EXPECT_EQ(DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models()).size(), 4u);
  const auto left = vt::hiddenEntries(models());
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0].rfind("parakeet-tdt-ja/.vocab.json.partial-", 0), 0u) << left[0];
  ::close(release[1]);
  int status = 0;
  ::waitpid(writer, &status, 0);
}

// Before: on a cache shared over a network file system (no unnamed files, no exclusive lock
// through a read-only descriptor), a start's sweep probed the lock of another machine's
// temporary file through a read-only descriptor, took the refusal for "free" and removed the
// file: that machine's start failed with "cannot move the file into place".
TEST_F(LoadModelsTest, StartsOfSeveralMachinesOnASharedCacheKeepEachOthersFiles) {
  answerStarts();
  serveFixtureRepository();
  // The first machine waits in the middle of a model file, under a temporary name.
  hub->injectFault(vt::FakeHub::filePath(kTdtJa, "Encoder.mlmodelc/model.pt"), vt::FakeHub::Fault::held(1));
  auto first = startOnMachine("a");
  const std::string partial = "parakeet-tdt-ja/Encoder.mlmodelc/.model.pt.partial-";
  ASSERT_TRUE(eventually([&] { return hub->heldCount() == 1 && hiddenStartingWith(partial).size() == 1; }))
      << ::testing::PrintToString(vt::hiddenEntries(models()));
  const auto held = hiddenStartingWith(partial);

  // Three more machines start side by side meanwhile, and fetch the same files.
  std::vector<vt::StartedChild> others;
  for (const char* machine : {"b", "c", "d"}) others.push_back(startOnMachine(machine));
  // Each load succeeds at its first attempt: no delete-and-retry hides a removed file.
  const auto succeeded = [](const vt::GuardedChild& result) {
    EXPECT_EQ(result.report, "loaded 4") << result.log;
    EXPECT_EQ(result.log.find("First load failed"), std::string::npos) << result.log;
  };
  for (auto& other : others) succeeded(other.wait());
  EXPECT_EQ(hiddenStartingWith(partial), held) << "the waiting machine's file was removed";

  hub->releaseHeld();
  succeeded(first.wait());
  EXPECT_EQ(vt::hiddenEntries(models()), std::vector<std::string>{});
}

// Before: a repository set aside for a second download was locked through a read-only
// descriptor too, which gives no lock on such a file system: another machine's start removed
// it while its second download ran, and with it the models to put back should that fail. A
// model fetched again under a temporary name is locked the same way as that was.
TEST_F(LoadModelsTest, AModelFetchedAgainByAnotherMachineSurvivesAStart) {
  answerStarts();
  serveFixtureRepository();
  DownloadUtils::loadModels(Repo::parakeetTdtJa, kNames, models());
  // Damaged, so that the first machine's load fails and its second download waits.
  fs::remove(repoFolder() / "Preprocessor.mlmodelc" / "coremldata.bin");
  hub->injectFault(vt::FakeHub::filePath(kTdtJa, "Preprocessor.mlmodelc/model.pt"), vt::FakeHub::Fault::held(1));
  auto first = startOnMachine("a");
  const std::string fetching = "parakeet-tdt-ja/.Preprocessor.mlmodelc.partial-";
  ASSERT_TRUE(eventually([&] { return hub->heldCount() == 1; }));
  const auto fetchedAgain = hiddenStartingWith(fetching);
  ASSERT_FALSE(fetchedAgain.empty());

  const auto second = startOnMachine("b").wait();
  EXPECT_EQ(second.report, "loaded 4") << second.log;
  EXPECT_EQ(hiddenStartingWith(fetching), fetchedAgain) << "the model fetched again was removed";

  hub->releaseHeld();
  const auto result = first.wait();
  EXPECT_EQ(result.report, "loaded 4") << result.log;
  EXPECT_EQ(vt::hiddenEntries(models()), std::vector<std::string>{});
}

// Before: the retry set the whole folder aside, fetched only the variant asked for and deleted
// the set-aside copy: the folder's other variants (and files placed by hand) were lost, for good
// without the hub.
TEST_F(LoadModelsTest, RetryOfOneVariantKeepsTheFoldersOtherVariants) {
  const std::string kSortformer = Repo(Repo::sortformer).remotePath();
  const std::vector<std::string> variants = {"Sortformer_v2.mlmodelc", "Sortformer_v2.1.mlmodelc",
                                             "SortformerNvidiaLow_v2.mlmodelc"};
  for (const auto& v : variants) vt::writeFixtureModel(source / v, identitySpec());
  hub->addRepository(kSortformer, source.path());
  const fs::path folder = models() / "sortformer";
  const auto load = [&](const std::string& v) {
    return DownloadUtils::loadModels(Repo::sortformer, {v}, models(), ComputeUnits::cpuOnly, v).size();
  };
  load(variants[0]);
  load(variants[1]);
  // The third variant's first download is cut, at both attempts.
  hub->injectFault(vt::FakeHub::filePath(kSortformer, variants[2] + "/model.pt"), vt::FakeHub::Fault::truncatedBody());
  ::testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(load(variants[2]));
  hub->clearFaults();
  vt::writeFile(folder / variants[0] / "model.pt", "corrupt");
  vt::writeFile(folder / "notes.txt", "placed by hand");
  EXPECT_EQ(load(variants[0]), 1u);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("First load failed"), std::string::npos);

  EXPECT_EQ(vt::readFile(folder / "notes.txt"), "placed by hand");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(models())) ++entries;
  EXPECT_EQ(entries, 1u) << "nothing left beside the repository folder";
  {
    vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
    EXPECT_EQ(errorText([&] { load(variants[0]); }), "");
    EXPECT_EQ(errorText([&] { load(variants[1]); }), "");
  }
  // The cut variant is still unfinished: its next start fetches only the file that was cut.
  hub->clearRequests();
  EXPECT_EQ(load(variants[2]), 1u);
  EXPECT_EQ(hub->fileRequestCount(), 1u);
}
