/*
 * Checks how the Kokoro vocabulary is parsed, kept in memory and fetched when absent. Each test
 * works in its own private home folder, where the JSON file is either written directly or left out
 * so that the loader has to download it. For downloads, REGISTRY_URL points the loader at a fake
 * hub, and this must be set before getVocabulary() is called. Failures are expected as TTSError,
 * whose kind or message tells parsing, reading and download problems apart.
 */
#include "vornic/tts/text/kokoro_vocabulary.h"

#include <gtest/gtest.h>

#include "tests/support/fake_hub.h"
#include "tests/support/temp_dir.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic {
namespace {

using testing::FakeHub;
using testing::ScopedEnv;
using testing::TempDir;

const char* kRepository = "Tessaro/kokoro-82m-coreml";

struct VocabularyHome : testing::PrivateHome {
  // The base class is constructed first, so its folder path is ready when this initializer uses
  // it.
  std::filesystem::path file = kokoro / "vocab_index.json";
};

TEST(KokoroVocabularyTest, ParsesIntegerAndGenericMaps) {
  struct Case {
    const char* json;
    KokoroVocabulary::Map expected;
  };
  // Fractions are cut towards zero (44.7 gives 44, -2.9 gives -2) and values that are not numbers
  // are skipped without an error. 2147483647.5 is still accepted because it truncates to the
  // largest 32-bit integer.
  const std::vector<Case> cases = {
      {R"({"vocab": {"a": 43, "b": 44}})", {{"a", 43}, {"b", 44}}},
      {R"({"vocab": {"a": 43, "b": "x", "c": 44.7}})", {{"a", 43}, {"c", 44}}},
      {R"({"vocab": {"a": -2.9, "b": null, "c": [1], "d": {}, "e": 2147483647.5}, "other": 1})",
       {{"a", -2}, {"e", 2147483647}}},
      {R"({"vocab": {}})", {}},
      {R"({"vocab": {"ʧ": 2147483647, "ɾ": -2147483648}})", {{"ʧ", 2147483647}, {"ɾ", -2147483648}}},
  };
  for (const auto& c : cases) {
    VocabularyHome h;
    testing::writeFile(h.file, c.json);
    KokoroVocabulary vocabulary;
    EXPECT_EQ(vocabulary.getVocabulary(), c.expected) << c.json;
  }
}

TEST(KokoroVocabularyTest, RejectsMalformedFiles) {
  struct Case {
    const char* content;
    const char* description;
  };
  // Unlike a non-numeric value, an id outside the 32-bit range rejects the whole file: 2147483648
  // is one past the maximum. The \xFF case is a byte that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"[1, 2]", "Processing failed: Unexpected Kokoro vocabulary format"},
      {"not json", "Processing failed: Unexpected Kokoro vocabulary format"},
      {"", "Processing failed: Unexpected Kokoro vocabulary format"},
      {"{\"vocab\": {\"\xFF\": 1}}", "Processing failed: Unexpected Kokoro vocabulary format"},
      {R"({"tokens": {}})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary"},
      {R"({"vocab": [1]})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary"},
      {R"({"vocab": {"a": 2147483648}})", "Processing failed: Kokoro vocabulary id out of range for 'a'"},
      {R"({"vocab": {"a": 1, "b": -3e10}})", "Processing failed: Kokoro vocabulary id out of range for 'b'"},
  };
  for (const auto& c : cases) {
    VocabularyHome h;
    testing::writeFile(h.file, c.content);
    KokoroVocabulary vocabulary;
    try {
      vocabulary.getVocabulary();
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.content;
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
      EXPECT_STREQ(e.what(), c.description) << c.content;
    }
  }
  // A file that cannot be read.
  VocabularyHome h;
  // A directory in place of the file makes the path exist but fail to read, which leads to the
  // read error instead of a download.
  std::filesystem::create_directories(h.file);
  KokoroVocabulary vocabulary;
  try {
    vocabulary.getVocabulary();
    FAIL();
  } catch (const TTSError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Processing failed: Failed to read Kokoro vocabulary: ", 0), 0u) << e.what();
  }
}

TEST(KokoroVocabularyTest, LoadsOnceAndKeepsTheMap) {
  VocabularyHome h;
  testing::writeFile(h.file, R"({"vocab": {"a": 1}})");
  KokoroVocabulary vocabulary;
  EXPECT_EQ(vocabulary.getVocabulary().size(), 1u);
  // With the file gone, the second call can only match if the map came from memory.
  std::filesystem::remove(h.file);
  EXPECT_EQ(vocabulary.getVocabulary(), (KokoroVocabulary::Map{{"a", 1}}));
}

TEST(KokoroVocabularyTest, DownloadsAMissingFileFromTheHub) {
  VocabularyHome h;
  FakeHub hub;
  hub.addFile(kRepository, "vocab_index.json", R"({"vocab": {"a": 5, "ə": 6}})");
  ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  KokoroVocabulary vocabulary;
  EXPECT_EQ(vocabulary.getVocabulary(), (KokoroVocabulary::Map{{"a", 5}, {"ə", 6}}));
  EXPECT_TRUE(std::filesystem::exists(h.file));
  // Stops the test here on a mismatch, because back() below needs a non-empty request list.
  ASSERT_EQ(hub.fileRequestCount(), 1u);
  EXPECT_EQ(hub.requests().back().path, "/Tessaro/kokoro-82m-coreml/resolve/main/vocab_index.json");
  // A cached file is read without asking the hub.
  KokoroVocabulary again;
  // This new object holds no map yet, so it has to load the file saved by the first one.
  again.getVocabulary();
  EXPECT_EQ(hub.fileRequestCount(), 1u);
}

TEST(KokoroVocabularyTest, DownloadFailureIsRetriedOnTheNextCall) {
  VocabularyHome h;
  FakeHub hub;
  hub.addFile(kRepository, "vocab_index.json", R"({"vocab": {"a": 5}})");
  // The 503 is served once: the first call fails and the second gets the file.
  hub.injectFault(FakeHub::filePath(kRepository, "vocab_index.json"), FakeHub::Fault::status(503, 1));
  ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  KokoroVocabulary vocabulary;
  try {
    vocabulary.getVocabulary();
    FAIL();
  } catch (const TTSError& e) {
    EXPECT_EQ(e.kind(), TTSError::Kind::downloadFailed);
    EXPECT_EQ(std::string(e.what()).rfind("Download failed: Failed to obtain Kokoro vocabulary: ", 0), 0u) << e.what();
  }
  // A failed download must leave nothing at the final path, or the next call could take it for a
  // cached vocabulary.
  EXPECT_FALSE(std::filesystem::exists(h.file));
  EXPECT_EQ(vocabulary.getVocabulary(), (KokoroVocabulary::Map{{"a", 5}}));
}

TEST(KokoroVocabularyTest, UnreachableHubFailsWithDownloadFailed) {
  VocabularyHome h;
  std::string unreachable;
  {
    FakeHub closed;  // a loopback port that nobody listens on once it is gone
    unreachable = closed.baseURL();
  }
  ScopedEnv registry("REGISTRY_URL", unreachable.c_str());
  KokoroVocabulary vocabulary;
  try {
    vocabulary.getVocabulary();
    FAIL();
  } catch (const TTSError& e) {
    EXPECT_EQ(e.kind(), TTSError::Kind::downloadFailed) << e.what();
  }
}

}  // namespace
}  // namespace vornic
