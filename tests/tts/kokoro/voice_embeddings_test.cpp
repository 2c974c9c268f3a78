/*
 * Covers the way from a voice name to a vector of the width the model wants. A plain name leads to
 * a JSON file in a configured folder or the download cache, the file is read once per process, a
 * vector is chosen from it by voice and token count, and its length is checked. A voice without a
 * usable vector is replaced by af_heart, with a warning. The caches, the search folder and the
 * current directory belong to the whole process, so tests that change them must reset them or put
 * them back.
 */
#include "vornic/tts/kokoro/voice_embeddings.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/fake_hub.h"
#include "tests/support/log_recorder.h"
#include "tests/tts/kokoro/kokoro_test_support.h"
#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_resource_downloader.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace KS = KokoroSynthesizer;
using testing::KokoroHome;
using testing::LogRecorder;

// Turns a thrown exception into its text so that the whole message can be compared. The fixed "no
// error" makes a call that did not throw fail that comparison too.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(VoiceEmbeddingsTest, VectorChoiceForEveryFileForm) {
  const auto json = [](const char* text) { return nlohmann::json::parse(text); };
  // A member named "embedding" or after the voice wins over numeric keys. Otherwise the largest
  // key not above the count is taken: with keys 10 and 20, a count of 15 gives 10 and a count of
  // 20 gives 20. Keys that do not parse whole or overflow are not numbers, so "12a" is passed over
  // for 11. A candidate holding anything but numbers is skipped in favour of the next. An empty
  // array is a vector of length 0, unlike nullopt, which means that none was found.
  struct Case {
    const char* file;
    int count;
    std::optional<std::vector<float>> expected;
  } cases[] = {
      {"[0.5, -1]", 99, std::vector<float>{0.5f, -1}},
      {R"({"10": [1], "20": [2]})", 15, std::vector<float>{1}},
      {R"({"10": [1], "20": [2]})", 20, std::vector<float>{2}},
      {R"({"10": [1], "20": [2]})", 5, std::vector<float>{1}},  // the reader's first member
      {R"({"embedding": [7], "10": [1]})", 10, std::vector<float>{7}},
      {R"({"af_sky": [3], "10": [1]})", 10, std::vector<float>{3}},
      {R"({"+12": [4], "11": [5]})", 12, std::vector<float>{4}},
      {R"({"12a": [4], " 12": [6], "11": [5]})", 12, std::vector<float>{5}},
      {R"({"99999999999999999999": [4], "11": [5]})", 12, std::vector<float>{5}},
      {R"({"embedding": ["x"], "10": [1, "2"], "3": [8]})", 10, std::vector<float>{8}},
      {"[1, \"two\"]", 1, std::nullopt},
      {"[[1], [2]]", 1, std::nullopt},
      {"[]", 1, std::vector<float>{}},
      {R"({"name": "voice"})", 1, std::nullopt},
      {"3", 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KS::parseVoiceEmbeddingVector(json(c.file), "af_sky", c.count), c.expected) << c.file << " " << c.count;
}

TEST(VoiceEmbeddingsTest, ValuesBeyondAFloatMakeNoVector) {
  // A value beyond a 32-bit float's range used to become an infinity in the voice vector.
  const auto json = [](const char* text) { return nlohmann::json::parse(text); };
  // The largest finite float is the last value accepted, in both signs; 3.5e38 already lies beyond
  // it. One value out of range rules out its whole array, and the search goes on to the next
  // candidate, as in the rows that end with 1 and 8.
  const float max = std::numeric_limits<float>::max();
  struct Case {
    const char* file;
    std::optional<std::vector<float>> expected;
  } cases[] = {
      {"[3.4028234663852886e38, -1]", std::vector<float>{max, -1}},
      {"[3.5e38, -1]", std::nullopt},
      {"[-3.4028234663852886e38]", std::vector<float>{-max}},
      {"[-1e300]", std::nullopt},
      {R"({"embedding": [1e39], "10": [1]})", std::vector<float>{1}},
      {R"({"10": [1e39], "3": [8]})", std::vector<float>{8}},
  };
  for (const auto& c : cases) EXPECT_EQ(KS::parseVoiceEmbeddingVector(json(c.file), "af_sky", 10), c.expected) << c.file;
}

TEST(VoiceEmbeddingsTest, DownloadedVoiceWithWidthCheckAndCaches) {
  KokoroHome home;
  LogRecorder log;
  const auto data = KS::fetchVoiceEmbeddingData("af_bella", 12, 16);
  EXPECT_EQ(data.voiceID, "af_bella");
  ASSERT_EQ(data.vector.size(), 16u);
  EXPECT_FLOAT_EQ(data.vector[1], 0.201f);
  EXPECT_TRUE(log.contains(AppLogger::Level::info, "Loaded voice embedding: af_bella, dim=16, l2norm="));
  // The file is read once per process: a change on disk is not seen again.
  testing::writeFile(home.voices() / "af_bella.json", testing::fixtureVoiceJson(16, 0.9f));
  // The count differs from the first call, so a vector remembered for that same request cannot
  // explain the result: 0.2 and not 0.9 shows that the file's contents were kept.
  EXPECT_FLOAT_EQ(KS::fetchVoiceEmbeddingData("af_bella", 30, 16).vector[0], 0.2f);
  EXPECT_TRUE(log.contains(AppLogger::Level::debug, "Reusing cached voice embedding: af_bella"));

  // The width is checked on each request, also for a cached voice: 16 values fit the calls above
  // but not this one.
  EXPECT_EQ(errorText([] { KS::fetchVoiceEmbeddingData("af_bella", 12, 128); }),
            "Model Voice embedding for af_bella has unexpected length (expected 128, got 16) not found");
  // One entry for each distinct count: 5 and 9, with the repeated 5 folded in.
  EXPECT_EQ(KS::prepareVoiceEmbeddingCache("af_bella", {5, 9, 5}, 16).size(), 2u);
  EXPECT_TRUE(KS::prepareVoiceEmbeddingCache("af_bella", {}, 16).empty());
}

TEST(VoiceEmbeddingsTest, UnusableVoicesFallBackToAfHeart) {
  KokoroHome home;
  testing::writeFile(home.voices() / "bf_emma.json", R"({"note": "no numbers here"})");
  testing::writeFile(home.voices() / "bm_lewis.json", "not json");
  testing::writeFile(home.voices() / "am_adam.json", "[]");
  LogRecorder log;
  // Three different causes end the same way: no file for the voice, JSON without a vector, and
  // text that is not JSON. The returned voiceID names the voice really used, not the one asked
  // for.
  for (const char* voice : {"zm_yunxi", "bf_emma", "bm_lewis"}) {
    const auto data = KS::fetchVoiceEmbeddingData(voice, 10, 16);
    EXPECT_EQ(data.voiceID, "af_heart") << voice;
    EXPECT_TRUE(log.contains(AppLogger::Level::warning,
                             std::string("Voice embedding for ") + voice + " not found; falling back to af_heart"));
  }
  EXPECT_TRUE(log.contains("Voice embedding payload lacked usable vector for bf_emma at " +
                           (home.voices() / "bf_emma.json").string()));
  EXPECT_TRUE(log.contains("Failed to load voice embedding for bm_lewis: "));
  // An empty vector is a vector: it fails the width check instead of falling back.
  EXPECT_EQ(errorText([] { KS::fetchVoiceEmbeddingData("am_adam", 10, 16); }),
            "Model Voice embedding for am_adam has unexpected length (expected 16, got 0) not found");

  fs::remove(home.voices() / "af_heart.json");
  // Needed because files are read once per process: af_heart was loaded by the fallbacks above and
  // would still be served after its file is gone.
  KS::resetVoiceEmbeddingCachesForTesting();
  EXPECT_EQ(errorText([] { KS::fetchVoiceEmbeddingData("zm_yunxi", 10, 16); }),
            "Model Voice embedding unavailable for zm_yunxi, af_heart; checked " +
                (home.voices() / "af_heart.json").string() + " not found");
  // When af_heart itself is asked for there is nothing to fall back to, so the message names it
  // once.
  EXPECT_EQ(errorText([] { KS::fetchVoiceEmbeddingData("af_heart", 10, 16); }),
            "Model Voice embedding unavailable for af_heart; checked " + (home.voices() / "af_heart.json").string() +
                " not found");
}

// A voice file nested a million deep overflowed the stack when its payload was kept (a hundred
// thousand deep under the address sanitizer).
TEST(VoiceEmbeddingsTest, DeeplyNestedFilesHoldNoVector) {
  KokoroHome home;
  const std::string deep = std::string(1000000, '[') + "0.5" + std::string(1000000, ']');
  // The nesting is tried as a bare array and under the voice's own name, the member that is looked
  // up ahead of numeric keys.
  testing::writeFile(home.voices() / "bf_emma.json", deep);
  testing::writeFile(home.voices() / "bf_isabella.json", R"({"bf_isabella": )" + deep + "}");
  // Vectors a few levels down are still found.
  testing::writeFile(home.voices() / "bm_george.json",
                     R"({"510": )" + testing::fixtureVoiceJson(16, 0.3f) + "}");
  LogRecorder log;
  for (const char* voice : {"bf_emma", "bf_isabella"})
    EXPECT_EQ(KS::fetchVoiceEmbeddingData(voice, 10, 16).voiceID, "af_heart") << voice;
  // A count of 10 lies below the only key, 510, so that first member is used. The unchanged
  // voiceID shows that no fallback took place.
  EXPECT_EQ(KS::fetchVoiceEmbeddingData("bm_george", 10, 16).voiceID, "bm_george");
}

TEST(VoiceEmbeddingsTest, OnlyAConfiguredFolderShadowsTheDownloadedVoices) {
  KokoroHome home;
  testing::TempDir working;
  testing::writeFile(working.path() / "voices" / "af_bella.json", testing::fixtureVoiceJson(16, 0.7f));
  // The current directory is shared by the whole process, so it is saved here and put back before
  // the temporary folder goes away.
  const fs::path previous = fs::current_path();
  fs::current_path(working.path());
  // Files in the current folder are not looked at unless a caller names that folder.
  EXPECT_FLOAT_EQ(KS::fetchVoiceEmbeddingData("af_bella", 10, 16).vector[0], 0.2f);
  // The voice was cached by the call above; without this reset the new search folder would not be
  // consulted for it.
  KS::resetVoiceEmbeddingCachesForTesting();
  KS::setVoiceSearchDirectory(working.path());
  EXPECT_FLOAT_EQ(KS::fetchVoiceEmbeddingData("af_bella", 10, 16).vector[0], 0.7f);
  KS::setVoiceSearchDirectory(std::nullopt);
  fs::current_path(previous);
  // Earlier entries win: the voices subfolder, then the search folder itself, and the download
  // cache last. That is why 0.7 replaced 0.2 above.
  EXPECT_EQ(KS::candidateVoiceEmbeddingURLs("v", fs::path("/w"), "/c"),
            (std::vector<fs::path>{"/w/voices/v.json", "/w/v.json", "/c/v.json"}));
}

TEST(VoiceEmbeddingsTest, NamesThatAreNotPlainNeverReachAPath) {
  KokoroHome home;
  // A well-formed voice outside the voices folder. If "../secret" were joined to a path it would
  // yield a vector, and the expected error would not come.
  testing::writeFile(home.kokoro() / "secret.json", testing::fixtureVoiceJson(16, 0.5f));
  for (const char* voice : {"../secret", "a/b", "", "x y", "\xC3\xA9t\xC3\xA9"}) {
    // The name is refused before any lookup, and there is no fallback to af_heart, which is
    // present in this home.
    EXPECT_EQ(errorText([&] { KS::fetchVoiceEmbeddingData(voice, 10, 16); }),
              std::string("Model Voice embedding unavailable for ") + voice + "; not a plain voice name not found");
  }
  // The length limit is 64 characters inclusive; hyphen and underscore are allowed beside letters
  // and digits.
  EXPECT_TRUE(TtsResourceDownloader::isPlainVoiceName(std::string(64, 'a')));
  EXPECT_FALSE(TtsResourceDownloader::isPlainVoiceName(std::string(65, 'a')));
  EXPECT_TRUE(TtsResourceDownloader::isPlainVoiceName("my-voice_2"));
}

TEST(VoiceEmbeddingsTest, LoadVoiceEmbeddingUsesTheBoundModelWidth) {
  KokoroHome home;
  // No width is passed in: it is read from the model of the bound cache, so a call outside a
  // binding has nothing to go by and throws.
  EXPECT_THROW(KS::loadVoiceEmbedding("af_heart", 4), TTSError);
  const MultiArray array = KS::withModelCache(std::make_shared<KokoroModelCache>(),
                                              [] { return KS::loadVoiceEmbedding("af_heart", 4); });
  // One row as wide as the fixture model's voice input, ready to be fed to it.
  EXPECT_EQ(array.shape(), (std::vector<int64_t>{1, 16}));
  EXPECT_FLOAT_EQ(array.floatAt(int64_t{0}), 0.1f);
}

TEST(TtsResourceDownloaderTest, VoiceFilesAreFetchedOnceAndFailuresNameTheVoice) {
  testing::PrivateHome home;
  testing::FakeHub hub;
  hub.addFile("Tessaro/kokoro-82m-coreml", "voices/af_nova.json", "[0.25]");
  testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL().c_str());
  const fs::path file = home.kokoro / "voices" / "af_nova.json";

  // Returns the text without storing it, hence no file yet, although it costs the first request.
  EXPECT_EQ(TtsResourceDownloader::downloadVoiceEmbedding("af_nova"), "[0.25]");
  EXPECT_FALSE(fs::exists(file));
  TtsResourceDownloader::ensureVoiceEmbedding("af_nova");
  EXPECT_EQ(testing::readFile(file), "[0.25]");
  TtsResourceDownloader::ensureVoiceEmbedding("af_nova");
  // One request for the plain download and one for the first ensure call; the second ensure call
  // found the file and asked for nothing.
  EXPECT_EQ(hub.fileRequestCount(), 2u);
  fs::remove(file);
  TtsResourceDownloader::ensureVoiceEmbedding("af_nova");
  EXPECT_EQ(hub.fileRequestCount(), 3u);

  EXPECT_EQ(errorText([] { TtsResourceDownloader::ensureVoiceEmbedding("xx_none"); }),
            "Model Voice embedding JSON unavailable for xx_none: Unexpected response (status 404) while downloading "
            "xx_none voice embedding JSON not found");
  // A failed fetch must not leave a file, since the next ensure call would take it for a finished
  // download.
  EXPECT_FALSE(fs::exists(home.kokoro / "voices" / "xx_none.json"));
  EXPECT_TRUE(fs::is_directory(home.kokoro / "voices"));
  EXPECT_THROW(TtsResourceDownloader::ensureVoiceEmbedding("../escape"), TTSError);
  // The 404 was the fourth request. The name with a path in it was refused before the hub was
  // asked.
  EXPECT_EQ(hub.fileRequestCount(), 4u);
}

}  // namespace
}  // namespace vornic
