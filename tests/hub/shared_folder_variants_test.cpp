// Starts of the model families whose variants share one repository folder, each through its own
// loading road, on the fake hub: what one variant's download leaves unfinished is completed by
// that variant's next start and never stops another variant from starting.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_hub.h"
#include "tests/support/fixture_diarizer.h"
#include "tests/support/fixture_kokoro.h"
#include "tests/support/fixture_lseend.h"
#include "tests/support/fixture_sortformer.h"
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

}  // namespace
}  // namespace vornic
