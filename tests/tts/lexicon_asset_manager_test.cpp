/*
 * Checks where cached files live, how a missing lexicon is fetched and how each layer reports
 * trouble, with a private home folder and a fake hub in place of the user's files and the network.
 * The downloader looks on disk first, asks the hub that REGISTRY_URL names only when the file is
 * missing, and throws when that fails. The asset manager turns the same failures into warnings, so
 * a caller can go on without the lexicon.
 */
#include "vornic/tts/text/lexicon_asset_manager.h"

#include <gtest/gtest.h>

#include "tests/support/fake_hub.h"
#include "tests/support/temp_dir.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_models.h"
#include "vornic/tts/shared/tts_resource_downloader.h"

namespace vornic {
namespace {

using testing::FakeHub;
using testing::ScopedEnv;
using testing::TempDir;

const char* kRepository = "Tessaro/kokoro-82m-coreml";

using AssetHome = testing::PrivateHome;

TEST(TtsModelsTest, CacheDirectoryIsCreatedUnderHome) {
  AssetHome h;
  const auto folder = TtsModels::getCacheDirectory();
  EXPECT_EQ(folder, h.home.path() / ".cache" / "vornic");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(TtsModels::cacheDirectoryURL(), folder);
  // A file where the folder should be: the file system's error.
  TempDir other;
  // Overrides the home set up by h for the rest of the test; being declared later, it is destroyed
  // first.
  ScopedEnv home("HOME", other.path().c_str());
  testing::writeFile(other.path() / ".cache", "a file");
  EXPECT_THROW(TtsModels::getCacheDirectory(), std::filesystem::filesystem_error);
}

TEST(TtsResourceDownloaderTest, DownloadsOnlyMissingFiles) {
  AssetHome h;
  FakeHub hub;
  hub.addFile(kRepository, "us_lexicon_cache.json", "{\"hello\": \"həlˈO\"}");
  ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  const auto path = TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
  EXPECT_EQ(path, h.kokoro / "us_lexicon_cache.json");
  EXPECT_EQ(testing::readFile(path), "{\"hello\": \"həlˈO\"}");
  EXPECT_EQ(TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"), path);
  // Two calls, one request: the second call found the file on disk.
  EXPECT_EQ(hub.fileRequestCount(), 1u);

  try {
    TtsResourceDownloader::ensureLexiconFile("absent.json");
    FAIL();
  } catch (const TTSError& e) {
    EXPECT_EQ(e.kind(), TTSError::Kind::modelNotFound);
    // rfind with position 0 tests for a prefix, so the cause after the colon may vary.
    EXPECT_EQ(std::string(e.what()).rfind("Model Failed to download absent.json: ", 0), 0u) << e.what();
  }
  // Names that would leave the model folder are refused before any request.
  for (const char* name : {"../escape.json", "a/b.json", "..", ""})
    EXPECT_THROW(TtsResourceDownloader::ensureLexiconFile(name), TTSError) << name;
  // One request for the lexicon and one for absent.json; the four refused names added none.
  EXPECT_EQ(hub.fileRequestCount(), 2u);
}

TEST(LexiconAssetManagerTest, PresentFileNeedsNoDownloadAndFailuresOnlyWarn) {
  AssetHome h;
  FakeHub hub;
  ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  LexiconAssetManager manager;

  // Hub without the file: a warning, no failure, no file.
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(manager.ensureCoreAssets());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Failed to download lexicon cache: "), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(h.kokoro / "us_lexicon_cache.json"));

  // The same manager tries again: an earlier failure is not remembered.
  hub.addFile(kRepository, "us_lexicon_cache.json", "{}");
  manager.ensureCoreAssets();
  EXPECT_TRUE(std::filesystem::exists(h.kokoro / "us_lexicon_cache.json"));
  hub.clearRequests();
  manager.ensureCoreAssets();
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST(LexiconAssetManagerTest, UnreachableHubOnlyWarns) {
  AssetHome h;
  std::string unreachable;
  {
    // The hub is gone when this block ends, so its copied address leads nowhere.
    FakeHub closed;
    unreachable = closed.baseURL();
  }
  ScopedEnv registry("REGISTRY_URL", unreachable.c_str());
  LexiconAssetManager manager;
  EXPECT_NO_THROW(manager.ensureCoreAssets());
}

}  // namespace
}  // namespace vornic
