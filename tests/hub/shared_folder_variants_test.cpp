// Starts of the model families whose variants share one repository folder, each through its own
// loading road, on the fake hub: what one variant's download leaves unfinished is completed by
// that variant's next start and never stops another variant from starting.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_hub.h"
#include "tests/support/fixture_diarizer.h"
#include "tests/support/fixture_kokoro.h"
#include "tests/support/fixture_lseend.h"
#include "tests/support/fixture_sortformer.h"
#include "tests/support/guarded_child.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/chunked/diarizer_models.h"
#include "vornic/diarizer/lseend/lseend_inference.h"
#include "vornic/diarizer/offline/offline_diarizer_models.h"
#include "vornic/diarizer/sortformer/sortformer_models.h"
#include "vornic/tts/shared/tts_models.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace vt = vornic::testing;

struct Family {
  const char* name;
  Repo repo;
  std::function<void(const fs::path& source)> writeRepository;
  // The family's repository folder in a cache.
  std::function<fs::path(const fs::path& cache)> repoFolder;
  // One start of variant 0 (the one whose download is cut) or 1, as the family's users start it.
  std::function<void(const fs::path& cache, int variant)> start;
};

std::vector<Family> families() {
  using LSEENDVariant = ModelNames::LSEEND::Variant;
  using KokoroVariant = ModelNames::TTS::Variant;
  using SortformerVariant = ModelNames::Sortformer::Variant;
  return {
      {"LS-EEND", Repo::lseend,
       [](const fs::path& source) {
         vt::writeLSEENDFixture(source / "AMI", {}, "ls_eend_ami_step");
         vt::writeLSEENDFixture(source / "CALLHOME", {}, "ls_eend_callhome_step");
       },
       [](const fs::path& cache) { return cache / "ls-eend"; },
       [](const fs::path& cache, int variant) {
         const auto d = LSEENDModelDescriptor::loadFromHuggingFace(
             variant == 0 ? LSEENDVariant::ami : LSEENDVariant::callhome, cache);
         (void)LSEENDInferenceHelper::create(d);
       }},
      {"Kokoro", Repo::kokoro, [](const fs::path& source) { vt::writeFixtureKokoroFolder(source); },
       [](const fs::path& cache) { return cache / "Models" / "kokoro"; },
       [](const fs::path& cache, int variant) {
         (void)TtsModels::download(
             std::set<KokoroVariant>{variant == 0 ? KokoroVariant::fifteenSecond : KokoroVariant::fiveSecond},
             Repo(Repo::kokoro).remotePath(), cache, ComputeUnits::cpuOnly);
       }},
      {"Sortformer", Repo::sortformer,
       [](const fs::path& source) {
         // The two fast variants take the same model shapes.
         vt::writeSortformerFixture(source / "Sortformer_v2.1.mlmodelc");
         vt::writeSortformerFixture(source / "Sortformer_v2.mlmodelc");
       },
       [](const fs::path& cache) { return cache / "sortformer"; },
       [](const fs::path& cache, int variant) {
         const SortformerVariant v = variant == 0 ? SortformerVariant::fastV2_1 : SortformerVariant::fastV2;
         (void)SortformerModels::loadFromHuggingFace(v.defaultConfiguration(), cache, ComputeUnits::cpuOnly);
       }},
      {"speaker diarization, offline and chunked", Repo::diarizer,
       [](const fs::path& source) {
         vt::writeOfflineDiarizerRepository(source, {.windowSamples = 8000, .segmentationFrames = 20,
                                                     .weightFrames = 30});
         vt::writeDiarizerRepository(source);
       },
       [](const fs::path& cache) { return cache / "speaker-diarization"; },
       [](const fs::path& cache, int variant) {
         if (variant == 0) {
           (void)OfflineDiarizerModels::load(cache);
         } else {
           (void)DiarizerModels::download(cache / "speaker-diarization");
         }
       }},
  };
}

class SharedFolderVariantsTest : public ::testing::Test {
 protected:
  vt::FakeHub hub;
  vt::ScopedEnv noCustomRegistry{"MODEL_REGISTRY_URL", nullptr};
  vt::ScopedEnv registry{"REGISTRY_URL", hub.baseURL().c_str()};
  vt::ScopedEnv token{"HF_TOKEN", nullptr};
  vt::ScopedEnv proxy1{"https_proxy", nullptr};
  vt::ScopedEnv proxy2{"http_proxy", nullptr};

  // The hub paths of the files fetched since the last clearRequests().
  std::vector<std::string> fetchedFiles(Repo repo) const {
    const std::string prefix = vt::FakeHub::filePath(repo.remotePath(), "");
    std::vector<std::string> files;
    for (const auto& request : hub.requests())
      if (request.path.rfind(prefix, 0) == 0) files.push_back(request.path.substr(prefix.size()));
    return files;
  }
};

// A start that must succeed; its failure is reported with the family's own text.
void expectStarts(const Family& family, const fs::path& cache, int variant, const char* when) {
  try {
    family.start(cache, variant);
  } catch (const std::exception& e) {
    ADD_FAILURE() << family.name << ", variant " << variant << " " << when << ": " << e.what();
  }
}

// Before: one mark per repository folder, set and cleared by every variant's download: another
// variant's download cleared the mark a cut one had left, so the cut variant was taken for cached
// (LS-EEND failed on its missing model file; the others deleted the folder, other variants with
// it, and fetched the variant anew), and a complete variant could not start without the hub
// while another one's first download was unfinished ("Could not connect to the server").
TEST_F(SharedFolderVariantsTest, ACutFirstDownloadOfOneVariantIsCompletedAndStopsNoOtherVariant) {
  for (const auto& family : families()) {
    SCOPED_TRACE(family.name);
    vt::TempDir source;
    family.writeRepository(source.path());
    hub.addRepository(family.repo.remotePath(), source.path());
    // The other variant either complete before the cut, or first started after it.
    for (const bool otherFirst : {true, false}) {
      SCOPED_TRACE(otherFirst ? "the other variant complete before the cut" : "the other variant started after");
      std::vector<std::string> files;
      {
        vt::TempDir cache;
        if (otherFirst) family.start(cache.path(), 1);
        hub.clearRequests();
        family.start(cache.path(), 0);
        files = fetchedFiles(family.repo);
      }
      ASSERT_FALSE(files.empty());

      for (const auto& file : files) {
        SCOPED_TRACE("cut at " + file);
        vt::TempDir cache;
        const fs::path repoFolder = family.repoFolder(cache.path());
        if (otherFirst) family.start(cache.path(), 1);
        hub.injectFault(vt::FakeHub::filePath(family.repo.remotePath(), file), vt::FakeHub::Fault::truncatedBody());
        EXPECT_ANY_THROW(family.start(cache.path(), 0));
        hub.clearFaults();
        if (otherFirst) {
          vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
          expectStarts(family, cache.path(), 1, "without the hub after the cut");
        }
        expectStarts(family, cache.path(), 1, "after the cut");

        size_t missing = 0;
        for (const auto& f : files) missing += fs::exists(repoFolder / f) ? 0 : 1;
        hub.clearRequests();
        expectStarts(family, cache.path(), 0, "with the hub back");
        EXPECT_EQ(hub.fileRequestCount(), missing) << "only what the cut left missing is fetched";

        vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
        expectStarts(family, cache.path(), 0, "without the hub at the end");
        expectStarts(family, cache.path(), 1, "without the hub at the end");
      }
    }
  }
}

// Two starts of two variants of one folder at once, as two processes: variant 0's download is cut
// at one of its files and its second attempt waits on the hub, while variant 1 starts beside it
// (already complete, without the hub; or for the first time, with the hub), and that second
// attempt is then cut too. LS-EEND is left out: its loading has no second attempt, and moves
// nothing.
//
// Before: the second attempt set the whole folder aside, the other variant's files with it: a
// complete variant did not start meanwhile ("Could not connect to the server", "Missing
// coremldata.bin in model: kokoro_21_5s.mlmodelc", a model file missing under Model::load), and
// when the second attempt failed the folder put back took the place of what the other variant
// had just downloaded, which then did not start without the hub.
TEST_F(SharedFolderVariantsTest, ARetryOfOneVariantMovesNoOtherVariantsFiles) {
  vt::answerGuardedChild("cut variant", [] {
    ::setenv("REGISTRY_URL", std::getenv("VORNIC_TEST_HUB"), 1);
    families().at(std::atoi(std::getenv("VORNIC_TEST_FAMILY"))).start(std::getenv("VORNIC_TEST_CACHE"), 0);
    return std::string("started");
  });
  const auto all = families();
  for (size_t index = 0; index < all.size(); ++index) {
    const Family& family = all[index];
    if (family.repo == Repo::lseend) continue;
    SCOPED_TRACE(family.name);
    vt::TempDir source;
    family.writeRepository(source.path());
    for (const bool otherFirst : {true, false}) {
      SCOPED_TRACE(otherFirst ? "the other variant complete, started without the hub"
                              : "the other variant started for the first time");
      std::vector<std::string> files;
      {
        vt::TempDir cache;
        vt::FakeHub listing;
        listing.addRepository(family.repo.remotePath(), source.path());
        vt::ScopedEnv registry("REGISTRY_URL", listing.baseURL().c_str());
        if (otherFirst) family.start(cache.path(), 1);
        listing.clearRequests();
        family.start(cache.path(), 0);
        const std::string prefix = vt::FakeHub::filePath(family.repo.remotePath(), "");
        for (const auto& request : listing.requests())
          if (request.path.rfind(prefix, 0) == 0) files.push_back(request.path.substr(prefix.size()));
      }
      ASSERT_FALSE(files.empty());

      for (const auto& file : files) {
        SCOPED_TRACE("cut at " + file);
        // A hub of the round's own: what it holds is let go at the round's end.
        vt::FakeHub roundHub;
        roundHub.addRepository(family.repo.remotePath(), source.path());
        vt::ScopedEnv registry("REGISTRY_URL", roundHub.baseURL().c_str());
        vt::TempDir cache;
        if (otherFirst) family.start(cache.path(), 1);
        const std::string cut = vt::FakeHub::filePath(family.repo.remotePath(), file);
        roundHub.injectFault(cut, vt::FakeHub::Fault::truncatedBody(1));
        roundHub.queueFault(cut, vt::FakeHub::Fault::heldThen(vt::FakeHub::Fault::truncatedBody(), 1));
        auto cutStart = vt::startGuardedChild(
            "cut variant", {.environment = {"VORNIC_TEST_HUB=" + roundHub.baseURL(),
                                            "VORNIC_TEST_FAMILY=" + std::to_string(index),
                                            "VORNIC_TEST_CACHE=" + cache.path().string()}});
        // Generous: the child is a whole test program, on a loaded machine.
        vt::eventually([&] { return roundHub.heldCount() > 0; }, std::chrono::seconds(120));
        ASSERT_EQ(roundHub.heldCount(), 1) << "the second attempt never reached the hub";

        if (otherFirst) {
          vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
          expectStarts(family, cache.path(), 1, "without the hub beside the second attempt");
        } else {
          expectStarts(family, cache.path(), 1, "beside the second attempt");
        }
        roundHub.releaseHeld();
        const auto cutResult = cutStart.wait();
        ASSERT_TRUE(cutResult.finished) << cutResult.log;
        EXPECT_NE(cutResult.report, "started") << "both attempts were cut";

        {
          vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
          expectStarts(family, cache.path(), 1, "without the hub after the second attempt failed");
        }
        roundHub.clearFaults();
        expectStarts(family, cache.path(), 0, "with the hub back");
        vt::ScopedEnv unreachable("REGISTRY_URL", "http://127.0.0.1:9");
        expectStarts(family, cache.path(), 0, "without the hub at the end");
        expectStarts(family, cache.path(), 1, "without the hub at the end");
      }
    }
  }
}

}  // namespace
}  // namespace vornic
