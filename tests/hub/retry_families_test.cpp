// Starts of every model family whose load tries again after a failure, each through its own
// loading road, on the fake hub: a retry fetches again only what failed, deletes nothing it has
// not replaced (a model folder linked to another file system included), leaves every sound model
// in place for other processes while it runs, and a start killed at any moment of it loses none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_ctc_spotter.h"
#include "tests/support/fixture_diarizer.h"
#include "tests/support/fixture_kokoro.h"
#include "tests/support/fixture_sortformer.h"
#include "tests/support/fixture_transducer.h"
#include "tests/support/guarded_child.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/vocabulary/ctc_models.h"
#include "vornic/diarizer/chunked/diarizer_models.h"
#include "vornic/diarizer/offline/offline_diarizer_manager.h"
#include "vornic/diarizer/sortformer/sortformer_models.h"
#include "vornic/tts/shared/tts_models.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace vt = vornic::testing;
using KokoroVariant = ModelNames::TTS::Variant;
using SortformerVariant = ModelNames::Sortformer::Variant;

// The served repositories, written once per process (a child started for one start never
// writes them).
const fs::path& sources() {
  static const vt::TempDir* folder = [] {
    auto* dir = new vt::TempDir("vornic-retry-sources");
    vt::FixtureTransducerSpec small;
    small.fused = true;
    small.encoderHidden = 512;
    small.decoderLayers = 1;
    small.blankId = 1024;
    vt::writeFixtureRepository(dir->path() / "small", small);
    vt::writeFixtureRepository(dir->path() / "v3");
    vt::writeFixtureCtcSpotterRepository(dir->path() / "ctc");
    vt::writeFixtureCtcHead(dir->path() / "ctc");
    vt::writeFixtureKokoroFolder(dir->path() / "kokoro");
    vt::writeSortformerFixture(dir->path() / "sortformer" / "Sortformer_v2.1.mlmodelc");
    vt::writeSortformerFixture(dir->path() / "sortformer" / "Sortformer_v2.mlmodelc");
    vt::writeOfflineDiarizerRepository(dir->path() / "diarizer",
                                       {.windowSamples = 8000, .segmentationFrames = 20, .weightFrames = 30});
    vt::writeDiarizerRepository(dir->path() / "diarizer");
    return dir;
  }();
  return folder->path();
}

void serveAll(vt::FakeHub& hub) {
  hub.addRepository(Repo(Repo::parakeetTdtCtc110m).remotePath(), sources() / "small");
  hub.addRepository(Repo(Repo::parakeet).remotePath(), sources() / "v3");
  hub.addRepository(Repo(Repo::parakeetCtc110m).remotePath(), sources() / "ctc");
  hub.addRepository(Repo(Repo::kokoro).remotePath(), sources() / "kokoro");
  hub.addRepository(Repo(Repo::sortformer).remotePath(), sources() / "sortformer");
  hub.addRepository(Repo(Repo::diarizer).remotePath(), sources() / "diarizer");
}

void corrupt(const fs::path& model) { vt::writeFile(model / Model::kModelFileName, "corrupt"); }

fs::path smallFolder(const fs::path& cache) { return cache / Repo(Repo::parakeetTdtCtc110m).folderName(); }
fs::path ctcFolder(const fs::path& cache) { return cache / Repo(Repo::parakeetCtc110m).folderName(); }
fs::path v3Folder(const fs::path& cache) { return cache / Repo(Repo::parakeet).folderName(); }
fs::path kokoroFolder(const fs::path& cache) { return cache / "Models" / Repo(Repo::kokoro).folderName(); }

void kokoro(const fs::path& cache, std::set<KokoroVariant> variants) {
  (void)TtsModels::download(variants, Repo(Repo::kokoro).remotePath(), cache, ComputeUnits::cpuOnly);
}
void sortformer(const fs::path& cache, SortformerVariant variant) {
  (void)SortformerModels::loadFromHuggingFace(variant.defaultConfiguration(), cache, ComputeUnits::cpuOnly);
}

struct Row {
  const char* name;
  Repo repo;  // the repository whose load tries again
  std::function<fs::path(const fs::path& cache)> folder;
  // With the hub: the cache as a start that must try again finds it, sound models in place and
  // something missing or damaged.
  std::function<void(const fs::path& cache)> prepare;
  std::function<void(const fs::path& cache)> start;
  // A start that loads sound models only, which must succeed without the hub whatever the retry
  // did; none where every model of the cache is needed by the start itself.
  std::function<void(const fs::path& cache)> soundStart;
  bool startsWithoutHub;  // the small recogniser runs without its head
  // The listing of the repository's root at which the retry's download asks the hub (1-based).
  int retryListing;
  // A file of the model that failed, which the retry fetches again ("" when it fetches what is
  // missing).
  std::string retryFile;
};

std::vector<Row> rows() {
  const std::string model = std::string("/") + Model::kModelFileName;
  return {
      {"small recogniser, CTC head missing", Repo::parakeetCtc110m, ctcFolder,
       [](const fs::path& cache) {
         (void)AsrModels::download(smallFolder(cache), false, AsrModelVersion::tdtCtc110m);
         (void)CtcModels::download(ctcFolder(cache), CtcModelVariant::ctc110m, false);
       },
       [](const fs::path& cache) { (void)AsrModels::load(smallFolder(cache), std::nullopt, AsrModelVersion::tdtCtc110m); },
       [](const fs::path& cache) { (void)CtcModels::load(ctcFolder(cache)); }, true, 2, ""},
      {"Kokoro, both variants, the 15 s one missing", Repo::kokoro, kokoroFolder,
       [](const fs::path& cache) { kokoro(cache, {KokoroVariant::fiveSecond}); },
       [](const fs::path& cache) { kokoro(cache, {KokoroVariant::fiveSecond, KokoroVariant::fifteenSecond}); },
       [](const fs::path& cache) { kokoro(cache, {KokoroVariant::fiveSecond}); }, false, 2, ""},
      {"Kokoro, one variant, damaged", Repo::kokoro, kokoroFolder,
       [](const fs::path& cache) {
         kokoro(cache, {KokoroVariant::fiveSecond});
         corrupt(kokoroFolder(cache) / "kokoro_21_5s.mlmodelc");
       },
       [](const fs::path& cache) { kokoro(cache, {KokoroVariant::fiveSecond}); }, {}, false, 1,
       "kokoro_21_5s.mlmodelc" + model},
      {"Sortformer, one variant damaged", Repo::sortformer, [](const fs::path& cache) { return cache / "sortformer"; },
       [](const fs::path& cache) {
         sortformer(cache, SortformerVariant::fastV2);
         sortformer(cache, SortformerVariant::fastV2_1);
         corrupt(cache / "sortformer" / "Sortformer_v2.1.mlmodelc");
       },
       [](const fs::path& cache) { sortformer(cache, SortformerVariant::fastV2_1); },
       [](const fs::path& cache) { sortformer(cache, SortformerVariant::fastV2); }, false, 1,
       "Sortformer_v2.1.mlmodelc" + model},
      // The offline models' store retry, then the manager's own fallback, whose store load asks
      // for the third listing.
      {"speaker-diarization folder, offline models missing", Repo::diarizer,
       [](const fs::path& cache) { return cache / "speaker-diarization"; },
       [](const fs::path& cache) { (void)DiarizerModels::download(cache / "speaker-diarization"); },
       [](const fs::path& cache) { OfflineDiarizerManager().prepareModels(cache); },
       [](const fs::path& cache) { (void)DiarizerModels::download(cache / "speaker-diarization"); }, false, 3, ""},
      {"recogniser, decoder damaged", Repo::parakeet, v3Folder,
       [](const fs::path& cache) {
         (void)AsrModels::download(v3Folder(cache));
         corrupt(v3Folder(cache) / "Decoder.mlmodelc");
       },
       [](const fs::path& cache) { (void)AsrModels::load(v3Folder(cache)); }, {}, false, 1, "Decoder.mlmodelc" + model},
      {"custom vocabulary's CTC models, encoder damaged", Repo::parakeetCtc110m, ctcFolder,
       [](const fs::path& cache) {
         (void)CtcModels::download(ctcFolder(cache), CtcModelVariant::ctc110m, false);
         corrupt(ctcFolder(cache) / "AudioEncoder.mlmodelc");
       },
       [](const fs::path& cache) { (void)CtcModels::load(ctcFolder(cache)); }, {}, false, 1,
       "AudioEncoder.mlmodelc" + model},
  };
}

// Every entry below `root` (links not followed) with a regular file's bytes.
std::map<std::string, std::string> contents(const fs::path& root, bool withHidden) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (!withHidden && (relative.rfind('.', 0) == 0 || relative.find("/.") != std::string::npos)) continue;
    found[relative] = it->is_regular_file() && !it->is_symlink() ? vt::readFile(it->path()) : "(folder)";
  }
  return found;
}

// What of `before` is gone or changed in `after`.
std::vector<std::string> lost(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : before) {
    auto it = after.find(path);
    if (it == after.end() || it->second != bytes) out.push_back(path);
  }
  return out;
}

// A start that must succeed; its failure is reported with the family's own text.
void expectStarts(const std::function<void(const fs::path&)>& start, const fs::path& cache, const char* what) {
  try {
    start(cache);
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": " << e.what();
  }
}

class RetryFamiliesTest : public ::testing::Test {
 protected:
  vt::ScopedEnv noCustomRegistry{"MODEL_REGISTRY_URL", nullptr};
  vt::ScopedEnv token{"HF_TOKEN", nullptr};
  vt::ScopedEnv proxy1{"https_proxy", nullptr};
  vt::ScopedEnv proxy2{"http_proxy", nullptr};
  std::unique_ptr<vt::FakeHub> hub;
  std::optional<vt::ScopedEnv> registry;

  // A hub of the round's own, serving every repository: a reply it held is let go for good.
  void freshHub() {
    registry.reset();
    hub = std::make_unique<vt::FakeHub>();
    serveAll(*hub);
    registry.emplace("REGISTRY_URL", hub->baseURL().c_str());
  }

  // A start of `row` in a child program (this test started afresh), on this test's hub.
  static void answerStarts() {
    vt::answerGuardedChild("start", [] {
      ::setenv("REGISTRY_URL", std::getenv("VORNIC_TEST_HUB"), 1);
      rows().at(std::atoi(std::getenv("VORNIC_TEST_ROW"))).start(std::getenv("VORNIC_TEST_CACHE"));
      return std::string("started");
    });
  }
  vt::StartedChild startInChild(size_t row, const fs::path& cache) {
    return vt::startGuardedChild("start", {.environment = {"VORNIC_TEST_HUB=" + hub->baseURL(),
                                                           "VORNIC_TEST_ROW=" + std::to_string(row),
                                                           "VORNIC_TEST_CACHE=" + cache.string()}});
  }
  // Waits, generously (the child is a whole test program, on a loaded machine), for a held reply.
  bool heldWithin() {
    for (int i = 0; i < 12000 && hub->heldCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return hub->heldCount() > 0;
  }
  std::string rootListing(Repo repo) const { return vt::FakeHub::listingPath(repo.remotePath(), repo.subPath().value_or("")); }
  // The retry's listing held once; every listing before and after it fails.
  void holdListing(Repo repo, int listing) {
    const std::string path = rootListing(repo);
    if (listing > 1) hub->injectFault(path, vt::FakeHub::Fault::status(503, listing - 1));
    const auto held = vt::FakeHub::Fault::heldThen(vt::FakeHub::Fault::status(503), 1);
    if (listing > 1) {
      hub->queueFault(path, held);
    } else {
      hub->injectFault(path, held);
    }
    hub->queueFault(path, vt::FakeHub::Fault::status(503));
  }
};

// A folder on another file system than `near`, removed at the end; none where there is none.
struct OtherFileSystem {
  std::optional<fs::path> path;
  explicit OtherFileSystem(const fs::path& near) {
    struct stat a {}, b {};
    std::string pattern = "/dev/shm/vornic-other-XXXXXX";
    if (::stat(near.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return;
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~OtherFileSystem() {
    std::error_code ec;
    if (path) fs::remove_all(*path, ec);
  }
};

// A user moved a large model folder to another disk and linked it back. Without the hub, every
// start finds it as it was, and loads what is sound.
//
// Before: the retry claimed its folder beside the link, every move into it failed (EXDEV), and it
// deleted each model it could not move: one offline start of the small recogniser deleted the
// CTC models (a vocabulary load then asked the hub for them: "Could not connect to the server"),
// one of Kokoro's two variants every model and grapheme-to-phoneme model, one of the recogniser
// with a damaged decoder all four of its models.
TEST_F(RetryFamiliesTest, AModelFolderLinkedToAnotherFileSystemIsKeptWhenStartedOffline) {
  freshHub();
  const auto all = rows();
  for (const Row& row : all) {
    SCOPED_TRACE(row.name);
    vt::TempDir cache;
    OtherFileSystem other(cache.path());
    if (!other.path) GTEST_SKIP() << "/dev/shm is on the file system of " << cache.path() << ": no second file system";
    row.prepare(cache.path());
    const fs::path folder = row.folder(cache.path());
    const fs::path moved = *other.path / "moved";
    fs::copy(folder, moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(folder);
    fs::create_directory_symlink(moved, folder);
    const auto before = contents(moved, true);

    vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
    if (row.startsWithoutHub) {
      expectStarts(row.start, cache.path(), "the start without the hub");
    } else {
      EXPECT_ANY_THROW(row.start(cache.path()));
    }
    EXPECT_EQ(contents(moved, true), before);
    EXPECT_EQ(fs::read_symlink(folder), moved);
    EXPECT_EQ(vt::hiddenEntries(cache.path()), std::vector<std::string>{});
    if (row.soundStart) expectStarts(row.soundStart, cache.path(), "a start of the sound models without the hub");
  }
}

// A start whose download fails (its retry's download waits on the hub) while another process
// loads the sound models beside it, without the hub.
//
// Before: a failed download set aside every model of the download that was in place, sound
// ones too, for the whole second download: a vocabulary load beside the small recogniser's
// start failed ("Could not connect to the server"), so did a 5 s Kokoro start beside a start of
// both variants, and a start of the default diarizer beside the offline manager's fallback, which
// had set the whole folder aside.
TEST_F(RetryFamiliesTest, AFailedDownloadLeavesTheSoundModelsToAnotherProcess) {
  answerStarts();
  const auto all = rows();
  for (size_t index = 0; index < all.size(); ++index) {
    const Row& row = all[index];
    if (!row.soundStart) continue;
    SCOPED_TRACE(row.name);
    freshHub();
    vt::TempDir cache;
    row.prepare(cache.path());
    const auto before = contents(row.folder(cache.path()), false);

    holdListing(row.repo, row.retryListing);
    auto child = startInChild(index, cache.path());
    ASSERT_TRUE(heldWithin()) << "the retry never reached the hub";
    {
      vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
      expectStarts(row.soundStart, cache.path(), "a start of the sound models beside the retry");
    }
    hub->releaseHeld();
    const auto result = child.wait();
    ASSERT_TRUE(result.finished) << result.log;
    EXPECT_EQ(result.report != "started", !row.startsWithoutHub) << result.report;
    EXPECT_EQ(lost(before, contents(row.folder(cache.path()), false)), std::vector<std::string>{});

    hub->clearFaults();
    {
      vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
      expectStarts(row.soundStart, cache.path(), "a start of the sound models after the retry");
    }
    expectStarts(row.start, cache.path(), "the start with the hub back");
    EXPECT_EQ(vt::hiddenEntries(cache.path()), std::vector<std::string>{});
  }
}

// A start killed at each step of its retry: at each listing of the hub up to the retry's, and
// while the retry fetches the model that failed. The next start without the hub finds every file
// that was there; with the hub it loads, and nothing is left behind.
//
// Before: a start killed in its second download left the models it had set aside under a
// temporary name, which the next start removed: the small recogniser's CTC models, the 5 s
// Kokoro model, the default diarizer's models (with the whole folder), and every model of a
// recogniser whose decoder alone was damaged, were gone until the machine was online again.
TEST_F(RetryFamiliesTest, ARetryKilledAtAnyStepLosesNoSoundModel) {
  answerStarts();
  const auto all = rows();
  for (size_t index = 0; index < all.size(); ++index) {
    const Row& row = all[index];
    SCOPED_TRACE(row.name);
    std::vector<std::string> steps;
    for (int listing = 1; listing <= row.retryListing; ++listing) steps.push_back("listing " + std::to_string(listing));
    if (!row.retryFile.empty()) steps.push_back(row.retryFile);
    for (size_t step = 0; step < steps.size(); ++step) {
      SCOPED_TRACE("killed at " + steps[step]);
      freshHub();
      vt::TempDir cache;
      row.prepare(cache.path());
      const auto before = contents(row.folder(cache.path()), false);

      if (step < static_cast<size_t>(row.retryListing)) {
        holdListing(row.repo, static_cast<int>(step) + 1);
      } else {
        hub->injectFault(vt::FakeHub::filePath(row.repo.remotePath(), row.retryFile), vt::FakeHub::Fault::held(1));
      }
      {
        auto child = startInChild(index, cache.path());
        ASSERT_TRUE(heldWithin()) << "the start never reached the hub";
      }  // killed
      hub->clearFaults();
      hub->releaseHeld();

      {
        vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
        EXPECT_EQ(lost(before, contents(row.folder(cache.path()), false)), std::vector<std::string>{});
        if (row.soundStart) expectStarts(row.soundStart, cache.path(), "a start of the sound models without the hub");
      }
      expectStarts(row.start, cache.path(), "the start with the hub back");
      EXPECT_EQ(vt::hiddenEntries(cache.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace vornic
