#include "vornic/tts/pocket/pocket_tts_model_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_pocket.h"
#include "tests/support/guarded_child.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/hub/asset_downloader.h"
#include "vornic/tts/pocket/pocket_tts_constants_loader.h"
#include "vornic/tts/pocket/pocket_tts_manager.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::ScopedEnv;
using testing::TempDir;

std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

bool hasFileRequest(const FakeHub& hub, const std::string& suffix) {
  for (const auto& r : hub.requests())
    if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}

// Temporary files (hidden, ".partial-") left beside voice prompts by a failed write.
int strayFiles(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".", 0) == 0) ++count;
  return count;
}

class PocketTtsModelStoreTest : public ::testing::Test {
 protected:
  TempDir base{"pocket-store"};
  fs::path repo = base.path() / "Models" / "pocket-tts";
  FakeHub hub;
  ScopedEnv registry{"REGISTRY_URL", hub.baseURL().c_str()};
};

TEST_F(PocketTtsModelStoreTest, LoadsOnceFromACompleteCacheWithoutTheNetwork) {
  testing::writePocketRepository(repo);
  PocketTtsModelStore store(base.path());
  EXPECT_EQ(messageOf([&] { store.condStep(); }), "Model PocketTTS cond_step model not loaded not found");
  EXPECT_EQ(messageOf([&] { store.constants(); }), "Model PocketTTS constants not loaded not found");
  EXPECT_EQ(messageOf([&] { store.voiceData("alba"); }), "Model PocketTTS repository not loaded not found");
  EXPECT_FALSE(store.isMimiEncoderAvailable());

  testing::LogRecorder log;
  store.loadIfNeeded();
  EXPECT_TRUE(log.contains("PocketTTS models found in cache"));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(store.repoDir(), repo);
  EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
  EXPECT_TRUE(store.mimiDecoder()->modelDescription().hasOutput("var_821"));

  // A second load touches nothing: the folder can even be gone.
  fs::remove_all(repo / "cond_step.mlmodelc");
  store.loadIfNeeded();
  EXPECT_NE(store.condStep(), nullptr);
}

TEST_F(PocketTtsModelStoreTest, VoicesAreReadOnceAndCachedByTheNameAsGiven) {
  testing::writePocketRepository(repo, {"alba"}, 3);
  PocketTtsModelStore store(base.path());
  store.loadIfNeeded();
  auto first = store.voiceData("alba");
  EXPECT_EQ(first.promptLength, 3);
  fs::remove(repo / "constants_bin" / "alba_audio_prompt.bin");
  EXPECT_EQ(store.voiceData("alba").audioPrompt, first.audioPrompt);  // from the cache
  // "al/ba" names the same file, but is cached on its own: the file is gone, so it is fetched.
  hub.addFile(testing::kPocketRepository, "constants_bin/alba_audio_prompt.bin", testing::pocketVoiceBytes(2));
  EXPECT_EQ(store.voiceData("al/ba").promptLength, 2);
  EXPECT_TRUE(hasFileRequest(hub, "constants_bin/alba_audio_prompt.bin"));
  EXPECT_EQ(messageOf([&] { store.voiceData("./"); }), "Processing failed: Invalid voice name: ./");
}

TEST_F(PocketTtsModelStoreTest, MissingVoicesAreFetchedOnceAndBadOnesLeaveNoFile) {
  testing::writePocketRepository(repo);
  PocketTtsModelStore store(base.path());
  store.loadIfNeeded();
  const fs::path constants = repo / "constants_bin";

  hub.addFile(testing::kPocketRepository, "constants_bin/bob_audio_prompt.bin", testing::pocketVoiceBytes(5));
  EXPECT_EQ(store.voiceData("bob").promptLength, 5);
  EXPECT_TRUE(fs::exists(constants / "bob_audio_prompt.bin"));
  hub.clearRequests();
  EXPECT_EQ(store.voiceData("bob").promptLength, 5);
  EXPECT_TRUE(hub.requests().empty());

  // 404: the asset error with its status, nothing written.
  try {
    store.voiceData("carol");
    FAIL();
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(e.description(), "carol voice prompt");
  }
  EXPECT_FALSE(fs::exists(constants / "carol_audio_prompt.bin"));

  // An error page served with 200 fails the size rule before anything is written.
  hub.addFile(testing::kPocketRepository, "constants_bin/dave_audio_prompt.bin", "<html>rate limited</html>");
  EXPECT_THROW(store.voiceData("dave"), PocketTtsConstantsLoader::LoadError);
  EXPECT_FALSE(fs::exists(constants / "dave_audio_prompt.bin"));

  // A body cut short leaves nothing either.
  hub.addFile(testing::kPocketRepository, "constants_bin/erin_audio_prompt.bin", testing::pocketVoiceBytes(4));
  hub.injectFault(FakeHub::filePath(testing::kPocketRepository, "constants_bin/erin_audio_prompt.bin"),
                  FakeHub::Fault::truncatedBody());
  EXPECT_ANY_THROW(store.voiceData("erin"));
  EXPECT_FALSE(fs::exists(constants / "erin_audio_prompt.bin"));
  EXPECT_EQ(strayFiles(constants), 0);
}

TEST_F(PocketTtsModelStoreTest, DownloadsAMissingRepositoryAndChecksItAfterwards) {
  TempDir served{"pocket-served"};
  testing::writePocketRepository(served.path());
  hub.addRepository(testing::kPocketRepository, served.path());
  {
    PocketTtsModelStore store(base.path());
    store.loadIfNeeded();
    EXPECT_TRUE(fs::exists(repo / "flow_decoder.mlmodelc" / "model.pt"));
    EXPECT_EQ(store.voiceData("alba").promptLength, 4);
  }
  // A hub whose repository lacks a required entry: the store refuses it and loads nothing.
  fs::remove_all(repo);
  fs::remove_all(served.path() / "flow_decoder.mlmodelc");
  hub.addRepository(testing::kPocketRepository, served.path());
  PocketTtsModelStore store(base.path());
  EXPECT_ANY_THROW(store.loadIfNeeded());
  EXPECT_EQ(messageOf([&] { store.flowDecoder(); }), "Model PocketTTS flow_decoder model not loaded not found");
}

// The regular files below `root` that are not hidden, as paths relative to it.
std::set<std::string> visibleFiles(const fs::path& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().rfind(".", 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.insert(fs::relative(it->path(), root).string());
  }
  return files;
}

// Before: a first download cut during a model folder's last file left a cache that every later
// start took for complete and failed on ("Model file missing: .../mimi_decoder_v2.mlmodelc/
// model.pt"); an encoder folder cut the same way was never fetched again.
TEST_F(PocketTtsModelStoreTest, AFirstDownloadCutAtAnyFileIsCompletedByTheNextStart) {
  TempDir served{"pocket-cut-served"};
  testing::writePocketRepository(served.path());
  testing::writePocketMimiEncoder(served.path() / "mimi_encoder.mlmodelc");
  hub.addRepository(testing::kPocketRepository, served.path());
  const auto load = [&](bool encoder) {
    PocketTtsModelStore store(base.path());
    store.loadIfNeeded();
    if (encoder) store.loadMimiEncoderIfNeeded();
    return store.isMimiEncoderAvailable();
  };
  const std::string encoderPrefix = "mimi_encoder.mlmodelc/";
  int cuts = 0;
  for (const auto& file : visibleFiles(served.path())) {
    SCOPED_TRACE(file);
    const bool encoder = file.rfind(encoderPrefix, 0) == 0;
    fs::remove_all(base.path());
    if (encoder) load(false);  // the encoder comes on its own, after the repository
    hub.clearRequests();
    hub.injectFault(FakeHub::filePath(testing::kPocketRepository, file), FakeHub::Fault::truncatedBody());
    EXPECT_ANY_THROW(load(encoder));
    if (!hasFileRequest(hub, "/" + file)) {
      hub.clearFaults();
      continue;  // a file the family does not fetch
    }
    ++cuts;
    const auto present = visibleFiles(repo);
    EXPECT_EQ(present.count(file), 0u);

    // The next start, with the network back: only what is missing is fetched.
    hub.clearFaults();
    hub.clearRequests();
    bool available = false;
    EXPECT_EQ(messageOf([&] { available = load(encoder); }), "(no error)");
    EXPECT_EQ(available, encoder);
    EXPECT_TRUE(hasFileRequest(hub, "/" + file));
    for (const auto& r : hub.requests()) {
      const std::string marker = "/resolve/main/";
      const auto at = r.path.find(marker);
      if (at != std::string::npos) {
        EXPECT_EQ(present.count(r.path.substr(at + marker.size())), 0u) << r.path;
      }
    }
    EXPECT_EQ(testing::hiddenEntries(repo), std::vector<std::string>{});
    hub.clearRequests();
    (void)messageOf([&] { load(encoder); });
    EXPECT_EQ(hub.fileRequestCount(), 0u) << "complete now";
  }
  EXPECT_GT(cuts, 10);
}

TEST_F(PocketTtsModelStoreTest, TheEncoderIsOptionalAndLoadedOnDemand) {
  testing::writePocketRepository(repo);
  PocketTtsModelStore store(base.path());
  std::vector<float> second(24000, 0.0f);
  EXPECT_EQ(messageOf([&] { store.cloneVoice(second); }),
            "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found");
  store.loadIfNeeded();
  EXPECT_FALSE(store.isMimiEncoderAvailable());

  TempDir served{"pocket-encoder"};
  testing::writePocketMimiEncoder(served.path() / "mimi_encoder.mlmodelc");
  hub.addRepository(testing::kPocketRepository, served.path());
  store.loadMimiEncoderIfNeeded();
  EXPECT_TRUE(store.isMimiEncoderAvailable());
  auto voice = store.cloneVoice(std::vector<float>(48000, 0.0f));
  EXPECT_EQ(voice.promptLength, 25);
}

TEST_F(PocketTtsModelStoreTest, ServesConcurrentReaders) {
  testing::writePocketRepository(repo, {"alba", "bob"}, 2);
  PocketTtsModelStore store(base.path());
  store.loadIfNeeded();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        auto v = store.voiceData(i % 2 ? "alba" : "bob");
        if (v.promptLength == 2 && store.constants()->tokenizer.encode("hello").size() == 1 && store.flowlmStep())
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 120);
}


// Before, a load whose constants read failed kept the models: a retried initialize() reported
// success and every synthesis failed with "constants not loaded", even after the file was back.
TEST_F(PocketTtsModelStoreTest, ARetriedInitializeAfterAFailedConstantsReadTellsTheTruth) {
  testing::writePocketRepository(repo);
  testing::writePocketBos(repo, 3.5f);
  const fs::path tokenizer = repo / "constants_bin" / "tokenizer.model";
  const std::string tokenizerBytes = testing::readFile(tokenizer);
  fs::remove(tokenizer);
  PocketTtsManager manager("alba", base.path());
  const std::string missing = "Constant file not found: tokenizer.model";
  EXPECT_EQ(messageOf([&] { manager.initialize(); }), missing);
  EXPECT_EQ(messageOf([&] { manager.initialize(); }), missing);  // still missing: still the error
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(messageOf([&] { manager.synthesize("hello"); }), "Model PocketTTS model not initialized not found");

  testing::writeFile(tokenizer, tokenizerBytes);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(manager.synthesize("hello", std::nullopt, 0.0f, false).size(), 44u + 2 * 5 * 1920);
  EXPECT_TRUE(hub.requests().empty());
}

// Before, the store kept its lock through a download: one new voice (or the encoder) fetched
// from a slow hub stopped every synthesis of the manager, in voices already on disk too.
TEST(PocketTtsModelStoreDownloadTest, ACachedVoiceSpeaksWhileAnotherCallersDownloadIsHeld) {
  using Call = std::function<void(PocketTtsManager&)>;
  const std::string voicePath = "constants_bin/bob_audio_prompt.bin";
  const struct {
    const char* name;
    std::string heldPath;
    Call fetch;
  } cases[] = {
      {"a voice prompt", FakeHub::filePath(testing::kPocketRepository, voicePath),
       [](PocketTtsManager& m) { m.synthesize("hello", std::string("bob"), 0.0f, false); }},
      {"the cloning encoder", FakeHub::listingPath(testing::kPocketRepository, "mimi_encoder.mlmodelc"),
       [](PocketTtsManager& m) { m.cloneVoice(std::vector<float>(48000, 0.0f)); }},
  };
  for (const auto& c : cases) {
    // A child of its own: a call that never returns cannot hang the test program.
    const auto child = testing::runGuardedChild(c.name, [&] {
      TempDir base{"pocket-held"};
      const fs::path repo = base.path() / "Models" / "pocket-tts";
      testing::writePocketRepository(repo, {"alba"}, 4);
      testing::writePocketBos(repo, 3.5f);
      TempDir served{"pocket-held-served"};
      testing::writePocketMimiEncoder(served.path() / "mimi_encoder.mlmodelc");
      FakeHub hub;
      hub.addRepository(testing::kPocketRepository, served.path());
      hub.addFile(testing::kPocketRepository, voicePath, testing::pocketVoiceBytes(4));
      hub.injectFault(c.heldPath, FakeHub::Fault::held());
      ScopedEnv registry{"REGISTRY_URL", hub.baseURL().c_str()};

      PocketTtsManager manager("alba", base.path());
      manager.initialize();
      auto fetching = std::async(std::launch::async, [&] { c.fetch(manager); });
      while (hub.heldCount() == 0)
        if (fetching.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
          return std::string("the download never reached the hub");
      std::fprintf(stderr, "the download is held; the cached voice speaks\n");
      auto cached = std::async(std::launch::async, [&] {
        const auto wav = manager.synthesize("hello", std::nullopt, 0.0f, false);
        auto session = manager.makeSession();
        session->enqueue("hello");
        session->finish();
        size_t frames = 0;
        while (session->frames().next()) ++frames;
        return std::to_string(wav.size()) + " bytes, " + std::to_string(frames) + " frames";
      });
      // Waits for the cached voice's calls however long they take (under a sanitizer on a loaded
      // machine, minutes): had they waited for the download, which is held until they end, the
      // child never ends and is killed at its limit.
      std::string spoke;
      try {
        spoke = cached.get();
      } catch (const std::exception& e) {
        spoke = std::string("error: ") + e.what();
      }
      hub.releaseHeld();
      fetching.get();
      return "spoke during the download: " + spoke;
    }, std::chrono::seconds(120));
    EXPECT_TRUE(child.finished) << c.name << ": the child hung (the cached voice waited for the download?)\n"
                                << child.log;
    EXPECT_EQ(child.report, "spoke during the download: " + std::to_string(44 + 2 * 5 * 1920) + " bytes, 5 frames")
        << c.name << "\n" << child.log;
  }
}

}  // namespace
}  // namespace vornic
