#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/support/fake_hub.h"
#include "tests/support/fixture_ctc.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/additional/bundle_files.h"
#include "vornic/asr/additional/ctc_decoding.h"
#include "vornic/asr/additional/ctc_manager.h"
#include "vornic/asr/parakeet/asr_types.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::FixtureCtcLanguage;
using testing::TempDir;

constexpr int kJaBlank = 3072;
constexpr int kNaN = -2;  // a frame whose every value is NaN

// Logits [1, T, V] with one frame per entry: the class given gets 1, or two classes tie.
MultiArray logitsOf(const std::vector<std::vector<float>>& frames, int classes) {
  MultiArray logits({1, static_cast<int64_t>(frames.size()), classes}, MultiArrayDataType::Float32);
  for (size_t t = 0; t < frames.size(); ++t)
    for (int j = 0; j < classes; ++j) logits.setFloat(static_cast<int64_t>(t) * classes + j, frames[t][j]);
  return logits;
}

std::vector<float> oneHot(int cls, int classes) {
  std::vector<float> f(classes, 0.0f);
  if (cls == kNaN) std::fill(f.begin(), f.end(), std::numeric_limits<float>::quiet_NaN());
  else f[cls] = 1.0f;
  return f;
}

TEST(CtcGreedyDecodingTest, CollapsesRepeatsKeepsBlankSeparatedRepeatsAndBreaksTiesLow) {
  constexpr int V = 8;
  constexpr int blank = 7;
  struct Case {
    std::string name;
    std::vector<std::vector<float>> frames;
    std::vector<int> ids;
  };
  const auto frames = [](std::initializer_list<int> classes) {
    std::vector<std::vector<float>> out;
    for (int c : classes) out.push_back(oneHot(c, V));
    return out;
  };
  std::vector<Case> cases = {
      {"5 5 blank 5 7 7 with blank 7", frames({5, 5, blank, 5, 3, 3}), {5, 5, 3}},
      {"all blank", frames({blank, blank}), {}},
      {"no frames", {}, {}},
      {"tie picks the lower class", {{0, 0, 2, 0, 0, 2, 0, 0}}, {2}},
      {"minus infinity is a score", {{-INFINITY, 0.5f, 0, 0, 0, 0, 0, 0}}, {1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(greedyCtcTokenIds(logitsOf(c.frames, V), blank), c.ids) << c.name;
  }
  // Before: a NaN never won a comparison, so a broken frame read silently as class 0.
  for (const auto& broken : {frames({3, kNaN}), std::vector<std::vector<float>>{{std::nanf(""), 0.5f, 0, 0, 0, 0, 0, 0}},
                             std::vector<std::vector<float>>{{INFINITY, 0.5f, 0, 0, 0, 0, 0, 0}}}) {
    EXPECT_THROW(greedyCtcTokenIds(logitsOf(broken, V), blank), ASRError);
  }
  // The real blank id: 5, 5, blank, 5, 7, 7 gives 5, 5, 7.
  std::vector<std::vector<float>> ja;
  for (int c : {5, 5, kJaBlank, 5, 7, 7}) ja.push_back(oneHot(c, kJaBlank + 1));
  EXPECT_EQ(greedyCtcTokenIds(logitsOf(ja, kJaBlank + 1), kJaBlank), (std::vector<int>{5, 5, 7}));
}

// Before: logits of fewer than three dimensions were read past their end.
TEST(CtcGreedyDecodingTest, LogitsOfFewerThanThreeDimensionsAreRefused) {
  try {
    greedyCtcTokenIds(MultiArray({4, 8}, MultiArrayDataType::Float32), 7);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_NE(std::string(e.what()).find("CTC logits must have three dimensions"), std::string::npos) << e.what();
  }
}

TEST(CtcGreedyDecodingTest, PiecesBecomeTrimmedTextAndUnknownIdsAreSkipped) {
  const AsrVocabulary vocabulary = {{10, "\u2581hello"}, {11, "\u2581world"}, {12, "\u2581"}, {13, "\u65e5\u672c"},
                                    {14, "\n\u2029"}};
  EXPECT_EQ(ctcTokensToText({10, 99999}, vocabulary), "hello");
  EXPECT_EQ(ctcTokensToText({10, 11}, vocabulary), "hello world");
  EXPECT_EQ(ctcTokensToText({12, 12}, vocabulary), "");
  EXPECT_EQ(ctcTokensToText({13, 12, 12, 13}, vocabulary), "\u65e5\u672c  \u65e5\u672c");  // inner runs stay
  EXPECT_EQ(ctcTokensToText({14, 10, 14}, vocabulary), "hello") << "line breaks are trimmed too";
}

TEST(CtcVocabularyTest, ArrayAndObjectFormsAndEverythingElseRefused) {
  TempDir dir("ctc-vocab");
  const auto load = [&](const std::string& text) {
    std::ofstream(dir / "vocab.json") << text;
    return detail::loadPieceVocabulary(dir.path());
  };
  std::string array = "[";
  for (int i = 0; i < 3072; ++i) array += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  const AsrVocabulary big = load(array + "]");
  EXPECT_EQ(big.size(), 3072u);
  EXPECT_EQ(big.at(3071), "p3071");
  EXPECT_EQ(big.count(kJaBlank), 0u);

  EXPECT_EQ(load(R"({"0":"a","+1":"b","-2":"c","x":"d"})"), (AsrVocabulary{{0, "a"}, {1, "b"}, {-2, "c"}}));

  for (const char* bad : {R"(["a", 3])", "7", "{not json", R"({"0": 1})"}) {
    try {
      load(bad);
      FAIL() << bad;
    } catch (const AsrModelsError& e) {
      EXPECT_STREQ(e.what(), "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format")
          << bad;
    }
  }
  fs::remove(dir / "vocab.json");
  try {
    detail::loadPieceVocabulary(dir.path());
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(std::string(e.what()), "ASR model 'vocab.json' not found at: " + (dir / "vocab.json").string());
  }
}

// A cache with the fixture models of one language, under a private XDG_DATA_HOME.
class CtcRecogniserTest : public ::testing::Test {
 protected:
  fs::path jaFolder() const { return data_.path() / "Vornic" / "Models" / "parakeet-ctc-ja"; }
  fs::path zhFolder() const { return data_.path() / "Vornic" / "Models" / "parakeet-ctc-zh-cn"; }

  CtcJaModels jaModels(testing::FixtureCtcSpec spec = {}) {
    spec.language = FixtureCtcLanguage::japanese;
    testing::writeFixtureCtcModels(jaFolder(), spec);
    testing::writeFixtureCtcVocabulary(jaFolder(), kJaBlank);
    return CtcJaModels::load(jaFolder());
  }

  TempDir data_{"ctc-data"};
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().c_str()};
  testing::ScopedEnv registry_{"REGISTRY_URL", "http://127.0.0.1:9"};
};

TEST_F(CtcRecogniserTest, JapaneseRecognisesUpToFifteenSecondsAndHonoursTheValidLength) {
  testing::LogRecorder log;
  EXPECT_EQ(CtcJaModels::defaultCacheDirectory(), jaFolder());
  CtcJaManager manager(jaModels());
  EXPECT_EQ(manager.models().blankId, kJaBlank);

  // Frames 0, 2 and 9 carry pieces; frame 1 repeats frame 0 and collapses.
  std::vector<int> classes(12, -1);
  classes[0] = 4;
  classes[1] = 4;
  classes[2] = 7;
  classes[9] = 10;
  const std::vector<float> audio = testing::ctcScriptedAudio(classes, 16000);
  EXPECT_EQ(manager.transcribe(audio), "p4p7 p10");
  // Only the first 8,000 samples are valid: frames past them are silent to the model.
  EXPECT_EQ(manager.transcribe(audio, 8000), "p4p7");
  // A valid length past the input is the whole input.
  EXPECT_EQ(manager.transcribe(std::span(audio).first(1000), 300000), "p4");
  EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");

  // 20 s: a piece in the last five seconds is not heard, and the cut is logged.
  std::vector<int> late(320000 / testing::kFixtureCtcFrameSamples, -1);
  late[3] = 12;
  late[late.size() - 5] = 14;
  EXPECT_EQ(manager.transcribe(testing::ctcScriptedAudio(late, 320000)), "p12");
  EXPECT_TRUE(log.contains(AppLogger::Level::warning,
                           "Audio of 320000 samples is longer than the 240000 the model takes"));
}

// Before: a NaN or infinite sample went into the models and came out as some text.
TEST_F(CtcRecogniserTest, NonFiniteSamplesAreRefusedAsInvalidAudio) {
  CtcJaManager manager(jaModels());
  std::vector<int> classes(12, -1);
  classes[2] = 7;
  std::vector<float> audio = testing::ctcScriptedAudio(classes, 16000);
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    std::vector<float> spoilt = audio;
    spoilt[15999] = bad;
    try {
      manager.transcribe(spoilt);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
    }
  }
  EXPECT_EQ(manager.transcribe(audio), "p7");
}

TEST_F(CtcRecogniserTest, MandarinLoadsTheChosenEncoderAndRecognises) {
  testing::writeFixtureCtcModels(zhFolder(), {FixtureCtcLanguage::mandarin});
  testing::writeFixtureCtcVocabulary(zhFolder(), 7000);
  std::vector<int> classes(4, -1);
  classes[1] = 6998;
  classes[2] = 6999;
  const std::vector<float> audio = testing::ctcScriptedAudio(classes, 16000);
  for (bool int8 : {true, false}) {
    CtcZhCnManager manager(CtcZhCnModels::load(zhFolder(), int8));
    EXPECT_EQ(manager.models().encoder->url().filename(), CtcZhCnModels::encoderFile(int8));
    EXPECT_EQ(manager.models().blankId, 7000);
    EXPECT_EQ(manager.transcribe(audio), "p6998p6999");
  }
}

TEST_F(CtcRecogniserTest, MissingOutputsAndBadArgumentsFailWithClearErrors) {
  const auto errorOf = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  const std::vector<float> second(16000, 0.0f);
  {
    testing::FixtureCtcSpec spec;
    spec.preprocessorWithoutMelLength = true;
    CtcJaManager ja(jaModels(spec));
    EXPECT_EQ(errorOf([&] { ja.transcribe(second); }),
              "ASR processing failed: Failed to extract mel_features or mel_length from preprocessor output");
  }
  {
    testing::FixtureCtcSpec spec;
    spec.language = FixtureCtcLanguage::mandarin;
    spec.preprocessorWithoutMelLength = true;
    testing::writeFixtureCtcModels(zhFolder(), spec);
    testing::writeFixtureCtcVocabulary(zhFolder(), 7000);
    CtcZhCnManager zh(CtcZhCnModels::load(zhFolder()));
    EXPECT_EQ(errorOf([&] { zh.transcribe(second); }),
              "ASR processing failed: Failed to extract mel or mel_length from preprocessor output");
  }

  CtcJaManager ja(jaModels());
  // Before: a negative length reached the model, and a file was converted to a rate of zero.
  EXPECT_EQ(errorOf([&] { ja.transcribe(second, -1); }), "ASR processing failed: audioLength must not be negative, got -1");
  TempDir dir("ctc-file");
  std::ofstream(dir / "a.wav") << "RIFF";
  CtcJaManager noRate(ja.models(), 240000, 0);
  EXPECT_EQ(errorOf([&] { noRate.transcribe(dir / "a.wav"); }),
            "ASR processing failed: Sample rate must be positive to convert an audio file, got 0");
  EXPECT_NE(errorOf([&] { ja.transcribe(dir / "missing.wav"); }), "");
}

// The fixture repositories served by a fake hub, with the cache under a private data folder.
class CtcDownloadTest : public CtcRecogniserTest {
 protected:
  void SetUp() override {
    testing::writeFixtureCtcModels(repo_.path(), {FixtureCtcLanguage::japanese});
    testing::writeFixtureCtcVocabulary(repo_.path(), kJaBlank);
    hub_.addRepository("Tessaro/parakeet-ctc-0.6b-ja-coreml", repo_.path());
  }
  TempDir repo_{"ctc-repo"};
  testing::FakeHub hub_;
  testing::ScopedEnv hubAddress_{"REGISTRY_URL", hub_.baseURL().c_str()};
};

TEST_F(CtcDownloadTest, DownloadFetchesOnlyWhatIsMissingAndForceFetchesAgain) {
  testing::LogRecorder log;
  EXPECT_EQ(CtcJaModels::download(), jaFolder());
  EXPECT_TRUE(CtcJaModels::modelsExist(jaFolder()));
  EXPECT_GT(hub_.fileRequestCount(), 0u);

  hub_.clearRequests();
  EXPECT_EQ(CtcJaModels::download(), jaFolder());
  EXPECT_EQ(hub_.requestCount(), 0u);
  EXPECT_TRUE(log.contains("CTC ja models already present at: " + jaFolder().string()));

  CtcJaModels::download(std::nullopt, /*force=*/true);
  EXPECT_GT(hub_.fileRequestCount(), 0u);
  EXPECT_EQ(CtcJaManager(CtcJaModels::load(jaFolder())).transcribe(std::vector<float>(16000, 0.0f)), "");
}

// Before: force removed whatever was at the caller's folder, although the models live in its
// parent plus the cache name, so a folder of the user's own files was deleted.
TEST_F(CtcDownloadTest, ForceNeverRemovesFilesThatAreNotTheModels) {
  const fs::path mine = data_.path() / "my-recordings";
  fs::create_directories(mine);
  std::ofstream(mine / "meeting.wav") << "precious";
  CtcJaModels::download(mine, /*force=*/true);
  EXPECT_TRUE(fs::exists(mine / "meeting.wav"));
  // Fetched beside it, under the cache name; checked in place, so it is not "present" there.
  EXPECT_TRUE(CtcJaModels::modelsExist(data_.path() / "parakeet-ctc-ja"));
  EXPECT_FALSE(CtcJaModels::modelsExist(mine));

  // A user file inside the cache folder itself: refused, nothing removed.
  std::ofstream(data_.path() / "parakeet-ctc-ja" / "notes.wav") << "mine too";
  hub_.clearRequests();
  try {
    CtcJaModels::download(data_.path() / "parakeet-ctc-ja", /*force=*/true);
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_NE(std::string(e.what()).find("it holds 'notes.wav', which is not part of the models"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(fs::exists(data_.path() / "parakeet-ctc-ja" / "notes.wav"));
  EXPECT_TRUE(CtcJaModels::modelsExist(data_.path() / "parakeet-ctc-ja"));
  EXPECT_EQ(hub_.requestCount(), 0u);
}

}  // namespace
}  // namespace vornic
