#include "vornic/tts/kokoro/kokoro_tts_manager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/fake_hub.h"
#include "tests/support/log_recorder.h"
#include "tests/tts/kokoro/kokoro_test_support.h"
#include "vornic/tts/kokoro/chunk_runner.h"
#include "vornic/tts/kokoro/multi_array_pool.h"
#include "vornic/tts/shared/tts_constants.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::LogRecorder;
using Variant = ModelNames::TTS::Variant;

std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

size_t wavSampleCount(const std::vector<uint8_t>& wav) { return (wav.size() - 44) / 2; }

TEST(KokoroTtsManagerTest, VoiceNormalisationAndSpeakerIds) {
  EXPECT_EQ(KokoroTtsManager("").defaultVoice(), "af_heart");
  EXPECT_EQ(KokoroTtsManager(" \t").defaultVoice(), "af_heart");
  EXPECT_EQ(KokoroTtsManager(" af_sky \n").defaultVoice(), "af_sky");

  KokoroTtsManager tts("af_sky", 0);
  struct Case {
    std::optional<std::string> voice;
    int speakerId;
    const char* expected;
  } cases[] = {
      {std::nullopt, 0, "af_sky"}, {" ", 5, "af_kore"},     {std::nullopt, -3, "af_heart"},
      {"", 54, "af_alloy"},        {"", 107, "zm_yunyang"}, {" my_voice\n", 5, "my_voice"},
  };
  for (const auto& c : cases) EXPECT_EQ(tts.resolveVoice(c.voice, c.speakerId), c.expected) << c.speakerId;
  const std::string lowest = tts.resolveVoice(std::nullopt, INT_MIN);
  EXPECT_NE(std::find(TtsConstants::availableVoices.begin(), TtsConstants::availableVoices.end(), lowest),
            TtsConstants::availableVoices.end());
}

TEST(KokoroTtsManagerTest, SynthesisNeedsInitialisation) {
  testing::KokoroHome home;
  KokoroTtsManager tts;
  EXPECT_FALSE(tts.isAvailable());
  EXPECT_EQ(errorText([&] { tts.synthesize("hello"); }), "Model Kokoro model not initialized not found");
}

// Before, the destination was deleted before the manager checked it could synthesise at all.
TEST(KokoroTtsManagerTest, FailedSynthesisLeavesAnExistingFileAlone) {
  testing::KokoroHome home;
  testing::TempDir out;
  const fs::path file = out / "speech.wav";
  testing::writeFile(file, "old audio");
  KokoroTtsManager tts;
  EXPECT_THROW(tts.synthesizeToFile("hello", file), TTSError);
  EXPECT_EQ(testing::readFile(file), "old audio");

  tts.initialize();
  EXPECT_THROW(tts.synthesizeToFile("( )", file), TTSError);
  EXPECT_EQ(testing::readFile(file), "old audio");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);

  LogRecorder log;
  tts.synthesizeToFile("hello world", file);
  EXPECT_EQ(testing::readFile(file).substr(0, 4), "RIFF");
  EXPECT_TRUE(log.contains(AppLogger::Level::notice, "Saved synthesized audio to: speech.wav"));
  EXPECT_FALSE(log.contains(out.path().string()));
}

TEST(KokoroTtsManagerTest, SingleChunkText) {
  testing::KokoroHome home;
  KokoroTtsManager tts;
  tts.initialize();
  LogRecorder log;
  const auto result = tts.synthesizeDetailed("Hello world!", std::nullopt, 1.0f, 0, std::nullopt, false);
  EXPECT_TRUE(log.contains("Text fits in single chunk"));
  ASSERT_EQ(result.chunks.size(), 1u);
  EXPECT_EQ(result.chunks[0].index, 0);
  EXPECT_EQ(result.chunks[0].words, (std::vector<std::string>{"Hello", "world"}));
  EXPECT_EQ(result.chunks[0].variant, Variant::fiveSecond);
  // h e l o (case-sensitive entry), " ", w o r l d, "!" and the two boundary ids.
  EXPECT_EQ(result.chunks[0].tokenCount, 13);
  // 13 positions of 2 frames, less the 5 s tail.
  EXPECT_EQ(result.chunks[0].samples.size(), 13u * 1200 - 2400);
  EXPECT_EQ(wavSampleCount(result.audio), 13u * 1200 - 2400);
  ASSERT_TRUE(result.diagnostics);
  EXPECT_GT(result.diagnostics->variantFootprints.at(Variant::fiveSecond), 0);
  EXPECT_FALSE(result.diagnostics->variantFootprints.count(Variant::fifteenSecond));
  EXPECT_GT(result.diagnostics->lexiconEntryCount, 20);
  EXPECT_EQ(tts.synthesize("Hello world!", std::nullopt, 1.0f, 0, std::nullopt, false), result.audio);
}

TEST(KokoroTtsManagerTest, LongTextIsChunkedPromotedAndJoinedInOrder) {
  testing::KokoroHome home;
  KokoroTtsManager tts;
  tts.initialize();
  std::string text;
  for (int i = 0; i < 6; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  text += "A cat sat.";
  LogRecorder log;
  const auto result = tts.synthesizeDetailed(text);
  ASSERT_GE(result.chunks.size(), 3u);
  bool promoted = false;
  size_t total = 0;
  for (size_t i = 0; i < result.chunks.size(); ++i) {
    EXPECT_EQ(result.chunks[i].index, static_cast<int>(i));
    promoted = promoted || result.chunks[i].variant == Variant::fifteenSecond;
    EXPECT_EQ(result.chunks[i].variant == Variant::fifteenSecond, result.chunks[i].tokenCount > 32) << i;
    total += result.chunks[i].samples.size();
  }
  EXPECT_TRUE(promoted);
  EXPECT_EQ(result.chunks.back().words, (std::vector<std::string>{"A", "cat", "sat"}));
  EXPECT_TRUE(log.contains("Text split into " + std::to_string(result.chunks.size()) + " chunks"));
  // Joined with a 192-sample crossfade per join.
  EXPECT_EQ(wavSampleCount(result.audio), total - 192 * (result.chunks.size() - 1));

  // With the 5 s preference every chunk is cut for 32 ids.
  const auto short5 = tts.synthesizeDetailed(text, std::nullopt, 1.0f, 0, Variant::fiveSecond);
  for (const auto& c : short5.chunks) EXPECT_EQ(c.variant, Variant::fiveSecond);
  EXPECT_GT(short5.chunks.size(), result.chunks.size());
}

TEST(KokoroTtsManagerTest, VoicesSpeedAndCustomLexicon) {
  testing::KokoroHome home;
  testing::ScopedEnv ci("CI", "1");  // no grapheme-to-phoneme model in the fixture
  KokoroTtsManager tts("af_bella");
  tts.initialize(std::set<std::string>{""});
  // The voice vector reaches the model: ref_s[0] is the level of the first samples.
  const auto bella = tts.synthesizeDetailed("cat", std::nullopt, 1.0f, 0, std::nullopt, false);
  const auto heart = tts.synthesizeDetailed("cat", "af_heart", 1.0f, 0, std::nullopt, false);
  EXPECT_NE(bella.audio, heart.audio);

  const auto slow = tts.synthesizeDetailed("cat", std::nullopt, 0.5f, 0, std::nullopt, false);
  EXPECT_EQ(wavSampleCount(slow.audio), 2 * wavSampleCount(bella.audio));
  EXPECT_THROW(tts.synthesize("cat", std::nullopt, 0.0f), TTSError);

  EXPECT_EQ(errorText([&] { tts.synthesize("zeta"); }), "Processing failed: No valid words found in text");
  tts.setCustomLexicon(TtsCustomLexicon::parse("zeta=zeta"));
  EXPECT_TRUE(tts.currentCustomLexicon());
  EXPECT_EQ(tts.synthesizeDetailed("zeta").chunks.at(0).tokenCount, 6);
  tts.setCustomLexicon(std::nullopt);
  EXPECT_THROW(tts.synthesize("zeta"), TTSError);
}

// What a caller speaking many pieces may leave out: exactly the texts whose synthesis fails for
// want of anything to say, by the voice's marks, the lexicons and the custom lexicon.
TEST(KokoroTtsManagerTest, SaysAnythingExactlyWhereSynthesisSaysSomething) {
  testing::KokoroHome home;
  testing::ScopedEnv ci("CI", "1");  // no grapheme-to-phoneme model in the fixture
  KokoroTtsManager tts("af_bella");
  EXPECT_THROW(tts.saysAnything("hello"), TTSError) << "not initialised";
  tts.initialize();
  struct Case {
    const char* text;
    bool says;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"hello", true},
           {"?", true},
           {". . .", true},
           {"cat \u2705", true},
           {"zeta!", true},
           {"\u2705", false},
           {"\U0001F389 \u2705", false},
           {"--", false},
           {"* * *", false},
           {"\u2026", false},  // the fixture voice has no ellipsis
           {"zeta", false},    // outside the lexicon, and no model to read it
           {"( )", false},
           {"", false},
       }) {
    EXPECT_EQ(tts.saysAnything(c.text), c.says) << c.text;
    EXPECT_EQ(errorText([&] { tts.synthesize(c.text); }) == "no error", c.says) << c.text;
  }
  EXPECT_EQ(errorText([&] { tts.synthesize("\u2705"); }), "Processing failed: No valid words found in text");
  tts.setCustomLexicon(TtsCustomLexicon::parse("zeta=zeta"));
  EXPECT_TRUE(tts.saysAnything("zeta"));
}

TEST(KokoroTtsManagerTest, CleanupAndVoiceFailures) {
  testing::KokoroHome home;
  KokoroTtsManager tts;
  tts.initialize();
  EXPECT_TRUE(tts.isAvailable());
  tts.cleanup();
  EXPECT_FALSE(tts.isAvailable());
  EXPECT_THROW(tts.synthesize("hello"), TTSError);
  tts.initialize(TtsModels::download());
  EXPECT_NO_THROW(tts.synthesize("hello"));

  // The hub is unreachable: a voice without a file cannot become the default.
  EXPECT_EQ(errorText([&] { tts.setDefaultVoice("bm_george", 7); }).rfind(
                "Model Voice embedding JSON unavailable for bm_george: ", 0),
            0u);
  EXPECT_EQ(tts.defaultVoice(), "af_heart");
  EXPECT_EQ(tts.defaultSpeakerId(), 0);
  tts.setDefaultVoice("af_bella", 7);
  EXPECT_EQ(tts.resolveVoice(std::nullopt, 7), "af_bella");
  EXPECT_THROW(tts.synthesize("hello", "../../etc/passwd"), TTSError);
}

// Run under ThreadSanitizer too: concurrent syntheses with different voices on one manager.
TEST(KokoroTtsManagerTest, ConcurrentSyntheses) {
  testing::KokoroHome home;
  KokoroTtsManager tts;
  tts.initialize();
  const std::vector<uint8_t> heart = tts.synthesize("the dog sat on a mat", "af_heart");
  const std::vector<uint8_t> bella = tts.synthesize("the dog sat on a mat", "af_bella");
  std::vector<std::vector<uint8_t>> got(6);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&, i] { got[i] = tts.synthesize("the dog sat on a mat", i % 2 ? "af_bella" : "af_heart"); });
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], i % 2 ? bella : heart) << i;
}

// Before, every synthesis ran its chunks on threads started and ended with it, each building
// its own OpenMP team, although one model runs one prediction at a time.
TEST(KokoroTtsManagerTest, ChunksOfEverySynthesisRunOnTheSameLongLivedThreads) {
  testing::KokoroHome home;
  KokoroTtsManager tts;
  tts.initialize();
  std::string text;
  for (int i = 0; i < 8; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  text += "A cat sat.";

  std::mutex m;
  std::vector<pid_t> ran;  // kernel thread ids: a new thread never has a finished one's id
  KokoroSynthesizer::setChunkObserverForTesting([&](size_t, bool running) {
    std::lock_guard lock(m);
    if (running) ran.push_back(gettid());
  });
  struct Reset {
    ~Reset() { KokoroSynthesizer::setChunkObserverForTesting({}); }
  } reset;

  std::vector<std::set<pid_t>> threads;
  for (int run = 0; run < 3; ++run) {
    KokoroSynthesizer::SynthesisResult result;
    // Each synthesis from a thread of its own, as the service serves each request.
    std::jthread([&] { result = tts.synthesizeDetailed(text); }).join();
    ASSERT_GE(result.chunks.size(), 4u);
    for (size_t i = 0; i < result.chunks.size(); ++i) EXPECT_EQ(result.chunks[i].index, static_cast<int>(i));
    std::lock_guard lock(m);
    ASSERT_EQ(ran.size(), result.chunks.size());
    threads.emplace_back(ran.begin(), ran.end());
    ran.clear();
  }
  std::set<pid_t> all;
  for (const auto& t : threads) all.insert(t.begin(), t.end());
  EXPECT_LE(all.size(), 2u);  // one per model variant at most
  for (int run = 1; run < 3; ++run)
    for (pid_t t : threads[run]) EXPECT_TRUE(threads[0].count(t)) << "run " << run << " used a new thread";
  // Before, the pool was filled with inputs for every chunk, kept for the life of the process.
  EXPECT_LE(KokoroSynthesizer::multiArrayPool().pooledCount({1, 9}, MultiArrayDataType::Float32), 2u);
}

}  // namespace
}  // namespace vornic
