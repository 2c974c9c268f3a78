#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/support/fixture_transducer.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/additional/tdt_ja_manager.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedToken;
using testing::TempDir;

class TdtJaRecogniserTest : public ::testing::Test {
 protected:
  fs::path folder() const { return data_.path() / "Vornic" / "Models" / "parakeet-tdt-ja"; }
  std::unique_ptr<TdtJaManager> manager() {
    testing::writeFixtureJapaneseTransducer(folder());
    return std::make_unique<TdtJaManager>(TdtJaModels::load(folder()));
  }

  TempDir data_{"tdt-ja-data"};
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().c_str()};
  testing::ScopedEnv registry_{"REGISTRY_URL", "http://127.0.0.1:9"};
};

TEST_F(TdtJaRecogniserTest, TranscribesWithTheSharedDecoderFromAFreshStateEachTime) {
  testing::LogRecorder log;
  EXPECT_EQ(TdtJaModels::defaultCacheDirectory(), folder());
  auto m = manager();
  EXPECT_EQ(m->models().blankId, 3072);
  EXPECT_EQ(m->config().tdtConfig.blankId, 3072);

  const std::vector<ScriptedToken> script = {{3, 2, 1}, {40, 5, 2}, {300, 9, 1}};
  const std::vector<float> audio = testing::scriptedAudio(script, 48000);  // 3 s, padded to 15 s
  EXPECT_EQ(m->transcribe(audio), "t3t40 t300");
  // The same again: nothing of the first call carried over.
  EXPECT_EQ(m->transcribe(audio), "t3t40 t300");
  EXPECT_TRUE(log.contains("Decoded tokens: [3, 40, 300]"));
  EXPECT_TRUE(log.contains("Final text: 't3t40 t300'"));

  // Only the first 8,000 samples (7 frames) are valid: the last token is past the audio's end.
  EXPECT_EQ(m->transcribe(audio, 8000), "t3t40");

  // 20 s: a token in the last five seconds is not heard, and the cut is logged.
  const std::vector<float> longAudio = testing::scriptedAudio({{6, 4, 1}, {9, 200, 1}}, 320000);
  EXPECT_EQ(m->transcribe(longAudio), "t6");
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Audio of 320000 samples is longer than the 240000"));
  EXPECT_THROW(m->transcribe(audio, -5), ASRError);
}

// Before: a NaN or infinite sample went into the models and came out as some text.
TEST_F(TdtJaRecogniserTest, NonFiniteSamplesAreRefusedAsInvalidAudio) {
  auto m = manager();
  std::vector<float> audio = testing::scriptedAudio({{3, 2, 1}}, 48000);
  audio[47999] = std::numeric_limits<float>::quiet_NaN();
  try {
    m->transcribe(audio);
    ADD_FAILURE() << "accepted NaN";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
  }
  audio[47999] = 0;
  EXPECT_EQ(m->transcribe(audio), "t3");
}

TEST_F(TdtJaRecogniserTest, TokensToTextDropsTheBlankAndUnknownIds) {
  auto m = manager();
  TdtJaModels models = m->models();
  // The blank has a piece of its own here, and still says nothing.
  models.vocabulary = {{0, "\u2581"}, {1, "\u2581a"}, {2, "b"}, {3, "c\n"}, {3072, "blank"}};
  TdtJaManager small(models);
  EXPECT_EQ(small.tokensToText({3072, 1, 2, 999999}), "ab");
  EXPECT_EQ(small.tokensToText({0}), "");
  EXPECT_EQ(small.tokensToText({1, 3}), "ac\n") << "line breaks are not trimmed";
}

TEST_F(TdtJaRecogniserTest, DownloadWithTheModelsPresentTouchesNothing) {
  testing::LogRecorder log;
  testing::writeFixtureJapaneseTransducer(folder());
  // REGISTRY_URL points at a closed port: any fetch would fail.
  EXPECT_EQ(TdtJaModels::download(), folder());
  EXPECT_TRUE(log.contains("TDT ja models already present at: " + folder().string()));

  // A folder not named like the cache is checked in place.
  const fs::path elsewhere = data_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  EXPECT_FALSE(TdtJaModels::modelsExist(elsewhere));
  EXPECT_TRUE(TdtJaModels::modelsExist(folder()));
}

}  // namespace
}  // namespace vornic
