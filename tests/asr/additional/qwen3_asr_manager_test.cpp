/*
 * Drives the Qwen3 manager from audio to text against small fixture models. The static steps are
 * checked first with plain data: building the prompt, and turning ids back into text. The fixture
 * class then writes a model folder and loads it, so that encoding, merging audio features into the
 * prompt and scripted generation can be followed with known numbers. Each second of audio gives 13
 * features, and the prompt and the generated ids together must fit a cache of 512.
 */
#include "vornic/asr/additional/qwen3_asr_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/fixture_qwen3.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using Language = Qwen3AsrConfig::Language;
using testing::TempDir;

// An empty result means that nothing was thrown, so comparing with "" asserts success.
std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::vector<float> seconds(double s) { return std::vector<float>(static_cast<size_t>(s * 16000), 0.01f); }

// A byte-level vocabulary: "\u0120" is the space byte, "ä½ł" the UTF-8 bytes of 你.
const char* kVocabulary = R"({"\u0120hello": 10, "\u0120world": 11, "hello": 12, "X": 151704,
  "\u00e4\u00bd\u0142": 20, "\u00e5\u00a5\u00bd": 21, "\u00e4\u00bd": 22, "\u20ac": 23, "language": 24,
  "\u0120English": 25})";

Qwen3Vocabulary vocabulary() {
  TempDir dir("qwen3-vocab");
  testing::writeFile(dir / "vocab.json", kVocabulary);
  return Qwen3AsrModels::loadVocabulary(dir.path());
}

TEST(Qwen3AsrManagerTest, PromptLayoutAndLengths) {
  const std::vector<int32_t> english = {151644, 8948, 198, 3246, 56541, 279, 7461, 311, 6364, 1467, 13, 151645, 198,
                                        151644, 872, 198, 151669, 151676, 151676, 151670, 151645, 198, 151644, 77091,
                                        198};
  EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(2, Language::english), english);
  // 15 ids frame every prompt; a language adds its task ids and each audio frame adds one. So 390
  // frames with English give 15 + 8 + 390 = 413.
  EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(0, std::nullopt).size(), 15u);
  EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(390, Language::english).size(), 413u);
  EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(494, std::nullopt).size(), 509u);
  EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(10, Language::cantonese).size(), 34u);
  // A task has 8 ids when the language name takes one and 9 when it takes two, as here; the name
  // starts at index 5.
  EXPECT_EQ(Qwen3AsrManager::taskTokens(Language::macedonian),
            (std::vector<int32_t>{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
  EXPECT_EQ(Qwen3AsrManager::taskTokens(Language::filipino)[5], 66847);
}

TEST(Qwen3AsrManagerTest, DecodesByteLevelPiecesAfterTheMarker) {
  const auto vocab = vocabulary();
  struct Case {
    std::vector<int32_t> ids;
    std::string text;
  };
  const Case cases[] = {
      {{10, 11}, "hello world"},              // the space piece opens the text and is trimmed
      {{12, 11}, "hello world"},
      {{24, 25, 151704, 10}, "hello"},        // what precedes the first marker is dropped
      {{24, 151704, 12, 151704, 11}, "helloX world"},  // a second marker decodes like any id
      {{99999, 23, 12}, "hello"},             // unknown ids and unmappable characters are dropped
      {{20, 21}, "你好"},
      // Before: a cut character turned the whole text into its ASCII characters.
      {{20, 22, 21, 12}, "你好hello"},
      {{20, 22}, "你"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Qwen3AsrManager::decodeTokens(c.ids, vocab), c.text);

  // Bytes without a printable character of their own are numbered upwards from 256: 0 to 32 take
  // 256 to 288, 127 to 160 take 289 to 322, and 173 takes 323.
  const auto& table = Qwen3AsrManager::bpeUnicodeToByte();
  EXPECT_EQ(table.size(), 256u);
  EXPECT_EQ(table.at(288), 32);  // space
  EXPECT_EQ(table.at(256), 0);
  EXPECT_EQ(table.at(323), 173);
  EXPECT_EQ(table.at('A'), 'A');
}

// With no models loaded, 159 samples still report the length and 160 get past that check, which
// fixes both the limit and the order of the two checks.
TEST(Qwen3AsrManagerTest, ShortAudioAndMissingModelsFailInThatOrder) {
  Qwen3AsrManager manager;
  EXPECT_EQ(errorOf([&] { manager.transcribe(std::vector<float>(159, 0.0f)); }),
            "Generation failed: Audio too short to extract mel spectrogram");
  EXPECT_EQ(errorOf([&] { manager.transcribe(std::vector<float>(160, 0.0f)); }), "Generation failed: Models not loaded");
  EXPECT_FALSE(manager.isLoaded());
}

class Qwen3AsrManagerFixture : public ::testing::Test {
 protected:
  // Writes each spec to a new numbered folder and loads it into the one shared manager; the first
  // call in a test makes "models-0".
  Qwen3AsrManager& loaded(const testing::FixtureQwen3Spec& spec) {
    const fs::path folder = dir_ / ("models-" + std::to_string(next_++));
    testing::writeFixtureQwen3Models(folder, spec, kVocabulary);
    manager_.loadModels(folder, ComputeUnits::cpuOnly);
    return manager_;
  }
  // Row 0 counts frames from 1, so a feature shows which frame it came from; row 127 holds 7 to
  // show that the last row arrives too.
  static std::vector<std::vector<float>> rampMel(int64_t frames) {
    std::vector<std::vector<float>> mel(128, std::vector<float>(static_cast<size_t>(frames), 0.0f));
    for (int64_t t = 0; t < frames; ++t) mel[0][t] = static_cast<float>(t + 1);
    for (int64_t t = 0; t < frames; ++t) mel[127][t] = 7.0f;
    return mel;
  }
  TempDir dir_{"qwen3-manager"};
  int next_ = 0;
  Qwen3AsrManager manager_;
};

TEST_F(Qwen3AsrManagerFixture, EncodesHundredFrameWindowsKeepingTheValidFrames) {
  // Called for the folder it writes; the static methods below take models loaded from there, not
  // the manager's own.
  loaded({});
  const fs::path folder = dir_ / "models-0";
  const auto models = Qwen3AsrModels::load(folder);
  const auto features = Qwen3AsrManager::encodeAudio(rampMel(250), models);
  // 250 frames split into windows of 100, 100 and 50, and the padded last one keeps 7 of its 13
  // outputs.
  ASSERT_EQ(features.size(), 33u);  // 13 + 13 + 7
  for (size_t i = 0; i < features.size(); ++i) {
    const size_t window = i / 13, frame = i % 13;
    ASSERT_EQ(features[i].size(), 1024u);
    EXPECT_EQ(features[i][0], 100.0f * window + 1) << i;  // the window's first mel frame
    EXPECT_EQ(features[i][1], static_cast<float>(frame)) << i;
    EXPECT_EQ(features[i][2], window < 2 ? 100.0f : 50.0f) << i;  // zero-padded last window
    EXPECT_EQ(features[i][3], 7.0f) << i;
  }
  EXPECT_TRUE(Qwen3AsrManager::encodeAudio({}, models).empty());

  // Placeholders take the features in order; once they run out the token's own row stays.
  const std::vector<int32_t> prompt = {198, 151676, 151676, 151676};
  // Feature 14 is frame 1 of the second window, so it cannot be mistaken for feature 0 or for its
  // neighbour feature 1.
  const auto rows = Qwen3AsrManager::embedAndMerge(prompt, {features[0], features[14]}, models);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][1], 198.0f);
  EXPECT_EQ(rows[1], features[0]);
  EXPECT_EQ(rows[2], features[14]);
  EXPECT_EQ(rows[3][0], 148.0f);  // 151676 / 1024
}

// Before: an encoder output shorter than 13 frames per window was read past its end.
TEST_F(Qwen3AsrManagerFixture, ShortEncoderOutputIsAClearError) {
  testing::FixtureQwen3Spec spec;
  // 12 frames of 1024 values are 12288, one frame less than the 13 that a full window needs.
  spec.encoderFramesPerWindow = 12;
  loaded(spec);
  EXPECT_EQ(errorOf([&] { manager_.transcribe(seconds(1)); }),
            "Audio encoder failed: audio_features holds 12288 values, expected 13312 for 13 frames of 1024");
}

TEST_F(Qwen3AsrManagerFixture, TranscribesWithTheMarkerAndTheCacheLimit) {
  testing::FixtureQwen3Spec spec;
  // The first two ids come before the marker and are dropped from the text; the last one ends
  // generation and is not counted, hence 5 decoded.
  spec.script = {24, 25, 151704, 10, 11, 151645};
  auto& manager = loaded(spec);
  testing::LogRecorder log;
  EXPECT_EQ(manager.transcribe(seconds(1), Language::english), "hello world");
  EXPECT_TRUE(log.contains(AppLogger::Level::debug, "prompt=36 decoded=5"));  // 15 + 13 + 8

  EXPECT_EQ(manager.transcribe(seconds(30), std::string("FIL")), "hello world");
  EXPECT_TRUE(log.contains("prompt=413 decoded=5"));
  // The budget stops after 3 ids, before any text follows the marker.
  EXPECT_EQ(manager.transcribe(seconds(38), std::string("klingon")), "");
  // An unknown name adds no task ids, so the prompt is 494 + 15 = 509, not 517.
  EXPECT_TRUE(log.contains(AppLogger::Level::error, "Unknown language 'klingon', using automatic detection"));
  // 512 - 509 leaves room for 3 ids, which here are the two dropped ones and the marker.
  EXPECT_TRUE(log.contains("prompt=509 decoded=3"));
  // 39 seconds give 507 features, and 507 + 15 = 522 no longer fits, so the call fails instead of
  // cutting the audio.
  EXPECT_EQ(errorOf([&] { manager.transcribe(seconds(39)); }),
            "Generation failed: Prompt length 522 exceeds cache capacity 512");
  for (const auto& line : log.lines()) EXPECT_EQ(line.category, "Qwen3AsrManager");
}

TEST_F(Qwen3AsrManagerFixture, EmptyGenerationAndSpectrogramShapes) {
  testing::FixtureQwen3Spec spec;
  spec.script = {151645};
  auto& manager = loaded(spec);
  EXPECT_EQ(manager.transcribe(seconds(1)), "");
  EXPECT_EQ(manager.transcribe(std::vector<std::vector<float>>{}), "");  // a prompt without audio
  // Before: fewer than 128 rows were indexed past the spectrogram's end.
  EXPECT_EQ(errorOf([&] { manager.transcribe(std::vector<std::vector<float>>(5, std::vector<float>(10))); }),
            "Generation failed: Mel spectrogram has 5 rows, expected 128");
}

}  // namespace
}  // namespace vornic
