/*
 * Checks which Kokoro models a cache loads, when it loads them and who shares the result, using
 * fixture models whose reference widths and token lengths are known. Log lines serve as evidence:
 * a "Loaded Kokoro" message marks a load, so its presence or number tells what the cache did, and
 * a recorder has to be in place before the load it observes. The held download runs in a guarded
 * child that reports back as one string, which the parent compares whole. The last two tests call
 * static functions of the synthesizer without any cache.
 */
#include "vornic/tts/kokoro/kokoro_model_cache.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/fake_hub.h"
#include "tests/support/guarded_child.h"
#include "tests/support/log_recorder.h"
#include "tests/tts/kokoro/kokoro_test_support.h"
#include "vornic/hub/repo.h"
#include "vornic/tts/kokoro/kokoro_tts_manager.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::KokoroHome;
using testing::LogRecorder;
using Variant = ModelNames::TTS::Variant;

// Counts matching log lines, not occurrences: a line that holds the text twice adds one.
size_t count(const LogRecorder& log, const std::string& text) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.message.find(text) != std::string::npos;
  return n;
}

TEST(KokoroModelCacheTest, ReferenceWidthLoadsOnlyTheLongVariant) {
  testing::FixtureKokoroFolder spec;
  // The two models must differ in width here: the 15s one gives 16, so a result of 8 would show
  // that the 5s model had been read.
  spec.fiveSecond.refWidth = 8;
  KokoroHome home(spec);
  KokoroModelCache cache;
  LogRecorder log;
  EXPECT_EQ(cache.referenceEmbeddingDimension(), 16);
  EXPECT_TRUE(log.contains("Loaded Kokoro 15s model from cache"));
  EXPECT_FALSE(log.contains("Loaded Kokoro 5s model"));
  EXPECT_TRUE(log.contains("Kokoro models ready: [15s]"));

  // Loading the other variant later does not recompute the width.
  cache.loadModelsIfNeeded(std::set<Variant>{});
  // The empty set passed above asks for both variants, not for none.
  EXPECT_TRUE(log.contains("Kokoro models ready: [15s, 5s]"));
  EXPECT_EQ(cache.referenceEmbeddingDimension(), 16);
  EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 32);
  EXPECT_EQ(cache.tokenLength(Variant::fifteenSecond), 64);

  // Drops the messages of the loads above, so that whatever is left comes from the repeated call,
  // which has nothing to load.
  log.clear();
  cache.loadModelsIfNeeded();
  EXPECT_TRUE(log.lines().empty());
}

TEST(KokoroModelCacheTest, WidthComesFromTheShortModelWhenItIsTheOnlyOne) {
  testing::FixtureKokoroFolder spec;
  // Differs from the 16 that the 15s model gives, so 8 can only come from the short model.
  spec.fiveSecond.refWidth = 8;
  KokoroHome home(spec);
  KokoroModelCache cache;
  cache.loadModelsIfNeeded(std::set<Variant>{Variant::fiveSecond});
  EXPECT_EQ(cache.referenceEmbeddingDimension(), 8);
}

TEST(KokoroModelCacheTest, PreloadedModelsAreNeverLoadedAgain) {
  KokoroHome home;
  const TtsModels models = TtsModels::download(std::set<Variant>{Variant::fiveSecond});
  KokoroModelCache cache;
  // Registering an empty set first must neither fail nor keep the next registration from taking
  // effect.
  cache.registerPreloadedModels(TtsModels{});
  cache.registerPreloadedModels(models);
  // Created after the download, whose own messages would otherwise break the check for an empty
  // log.
  LogRecorder log;
  // Compares pointers: the cache has to hand out the very object that was registered, not an equal
  // model loaded again.
  EXPECT_EQ(cache.model(Variant::fiveSecond), models.model(Variant::fiveSecond));
  EXPECT_EQ(cache.referenceEmbeddingDimension(), 16);
  EXPECT_TRUE(log.lines().empty());
  // The other variant still loads on demand.
  EXPECT_NE(cache.model(Variant::fifteenSecond), nullptr);
  EXPECT_EQ(count(log, "Loaded Kokoro 15s model from cache"), 1u);
}

TEST(KokoroModelCacheTest, ConcurrentCallersShareOneLoad) {
  KokoroHome home;
  KokoroModelCache cache;
  LogRecorder log;
  // Sized before the threads start, so each one writes an element of its own and no lock is
  // needed.
  std::vector<std::shared_ptr<Model>> got(4);
  {
    // The inner scope ends by joining the jthreads, so all four results are written before they
    // are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = cache.model(Variant::fifteenSecond); });
  }
  for (const auto& m : got) EXPECT_EQ(m, got[0]);
  EXPECT_EQ(count(log, "Loaded Kokoro 15s model from cache"), 1u);
}

TEST(KokoroModelCacheTest, MissingModelFailsWithTheDownloadError) {
  testing::PrivateHome home;  // empty cache, unreachable hub
  testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  KokoroModelCache cache;
  EXPECT_ANY_THROW(cache.loadModelsIfNeeded());
  // The failed load above must not count as done: asking for the width needs a model and fails as
  // well.
  EXPECT_ANY_THROW(cache.referenceEmbeddingDimension());
}

// Before, the cache kept its lock while it downloaded a missing variant: every synthesis
// waited, those on the variant already loaded included.
TEST(KokoroModelCacheDownloadTest, TheLoadedVariantSpeaksWhileAnotherVariantDownloads) {
  // A child of its own: a call that never returns cannot hang the test program.
  const auto child = testing::runGuardedChild("held download", [] {
    KokoroHome home;
    // With its folder gone, the 15s variant can only come from the hub, while the 5s one is still
    // on disk.
    fs::remove_all(home.kokoro() / "kokoro_21_15s.mlmodelc");
    testing::TempDir served;
    testing::writeFixtureKokoroFolder(served.path());
    const std::string repository = Repo(Repo::kokoro).remotePath();
    testing::FakeHub hub;
    hub.addRepository(repository, served.path());
    // Holds the reply to the root listing, which keeps the 15s download pending until
    // releaseHeld().
    hub.injectFault(testing::FakeHub::listingPath(repository, ""), testing::FakeHub::Fault::held());
    testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());

    auto cache = std::make_shared<KokoroModelCache>();
    KokoroTtsManager tts("af_heart", 0, std::nullopt, ComputeUnits::all, cache);
    tts.initialize(TtsModels::download(std::set<Variant>{Variant::fiveSecond}));
    // Two callers of the missing variant: one downloads, the other finds it ready.
    auto speakLong = [&] { return tts.synthesize("Hello.", std::nullopt, 1.0f, 0, Variant::fifteenSecond).size(); };
    auto first = std::async(std::launch::async, speakLong);
    auto second = std::async(std::launch::async, speakLong);
    // Waits until the download is really pending, or the 5s call would prove nothing. A first call
    // that ends before any request is held, by failing for instance, ends the wait with a report
    // of its own.
    while (hub.heldCount() == 0)
      if (first.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
        return std::string("the download never reached the hub");
    std::fprintf(stderr, "the download is held; the loaded variant speaks\n");
    auto loaded = std::async(std::launch::async, [&] {
      return tts.synthesize("Hello.", std::nullopt, 1.0f, 0, Variant::fiveSecond).size();
    });
    // Waits for the loaded variant however long it takes (under a sanitizer on a loaded machine,
    // minutes): had it waited for the download, which is held until it ends, the child never
    // ends and is killed at its limit.
    bool spoke = true;
    // An exception must not leave the lambda before the release: the futures from std::async wait
    // in their destructors, and the long calls would still be stuck on the held listing.
    try {
      loaded.get();
    } catch (const std::exception& e) {
      spoke = false;
      std::fprintf(stderr, "the loaded variant failed: %s\n", e.what());
    }
    // Has to come before the get() calls below, which wait for the held download to finish.
    hub.releaseHeld();
    // Compares the byte counts of the two results, not their samples; get() rethrows if a long
    // call failed.
    const bool sameLong = first.get() == second.get();
    // One root listing stands for one download: a second caller that started its own would make
    // this 2.
    size_t listings = 0;
    for (const auto& r : hub.requests()) listings += r.path == testing::FakeHub::listingPath(repository, "");
    return std::string(spoke ? "spoke" : "failed") + ", long calls " + (sameLong ? "alike" : "differ") + ", " +
           std::to_string(listings) + " download";
  }, std::chrono::seconds(120));
  ASSERT_TRUE(child.finished) << "the child hung (the loaded variant waited for the download?)\n" << child.log;
  EXPECT_EQ(child.report, "spoke, long calls alike, 1 download") << child.log;
}

TEST(KokoroSynthesizerModelTest, StaticLookupsNeedABoundCache) {
  // The unary plus turns each lambda into a plain function pointer; two lambdas have different
  // types and could not share one braced list.
  for (auto call : {+[] { KokoroSynthesizer::loadModel(std::nullopt); },
                    +[] { (void)KokoroSynthesizer::model(Variant::fiveSecond); }}) {
    try {
      call();
      // Reached only if the call did not throw; it also returns from the test, so the next call is
      // not tried.
      FAIL();
    } catch (const TTSError& e) {
      EXPECT_STREQ(e.what(),
                   "Processing failed: KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or "
                   "withModelCache(_:operation:).");
    }
  }
}

TEST(KokoroSynthesizerModelTest, DirectorySizeCountsNestedFilesOnly) {
  testing::TempDir dir;
  testing::writeFile(dir / "a.bin", std::string(10, 'x'));
  testing::writeFile(dir.path() / "sub" / "deeper" / "b.bin", std::string(7, 'y'));
  testing::writeFile(dir.path() / ".hidden", std::string(3, 'z'));
  fs::create_directories(dir.path() / "empty");
  // 10 + 7 + 3 = 20 bytes: the hidden file counts, the empty folder adds nothing. A missing folder
  // gives 0 and does not throw.
  EXPECT_EQ(KokoroSynthesizer::directorySize(dir.path()), 20);
  EXPECT_EQ(KokoroSynthesizer::directorySize(dir.path() / "missing"), 0);
}

}  // namespace
}  // namespace vornic
