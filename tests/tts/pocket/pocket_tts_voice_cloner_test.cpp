/*
 * Tests voice cloning from raw samples and from audio files, and the storing of cloned voices,
 * against small generated encoder models. Samples pass the length checks, are padded to whole
 * frames of 1,920 and go through the encoder, which yields 1,024 floats per frame. The encoders
 * are loaded once for the suite and lent to the tests through plain pointers. Refusals are checked
 * by their full message text where that is fixed, so a reworded error breaks these tests.
 */
#include "vornic/tts/pocket/pocket_tts_voice_cloner.h"

#include <gtest/gtest.h>

#include "tests/support/audio_fixtures.h"
#include "tests/support/fixture_model.h"
#include "tests/support/fixture_pocket.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/audio/audio_wav.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace Cloner = PocketTtsVoiceCloner;
using testing::TempDir;

class PocketTtsVoiceClonerTest : public ::testing::Test {
 protected:
  // The directory has to come first, since both model files are written into it before being
  // loaded. The holders own the models; the plain pointers are good until teardown.
  static void SetUpTestSuite() {
    dir = new TempDir("pocket-cloner");
    encoderHolder = Model::load(testing::writePocketMimiEncoder(dir->path() / "f32.mlmodelc"));
    encoder16Holder = Model::load(testing::writePocketMimiEncoder(dir->path() / "f16.mlmodelc", true));
    encoder = encoderHolder.get();
    encoder16 = encoder16Holder.get();
  }
  // The models are released before the directory that holds their files.
  static void TearDownTestSuite() {
    encoderHolder.reset();
    encoder16Holder.reset();
    delete dir;
  }
  static inline TempDir* dir = nullptr;
  static inline std::shared_ptr<Model> encoderHolder, encoder16Holder;
  static inline Model* encoder = nullptr;
  static inline Model* encoder16 = nullptr;
};

std::string wavBytes(const std::vector<float>& samples, double rate) {
  auto bytes = AudioWAV::data(samples, rate);
  return std::string(bytes.begin(), bytes.end());
}

// Turns a refusal into text that can be compared. A call that returns normally gives "(no error)",
// which matches none of the expected messages, so a missing refusal fails the test.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Both limits are inclusive: 24,000 samples (1 s at 24 kHz) and 720,000 (30 s) pass, while one
// less or one more is refused. The messages round to a tenth of a second, so 23,999 samples read
// as 1.0s and 720,001 as 30.0s.
TEST_F(PocketTtsVoiceClonerTest, LengthLimitsPaddingAndTheFrameCap) {
  struct Case {
    size_t samples;
    std::string error;  // empty: accepted
    int frames;
  };
  std::vector<Case> cases = {
      {23999, "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)", 0},
      {24000, "", 13},   // 24,000 pads to 24,960: 13 frames
      {48000, "", 25},   // a multiple of 1,920: no padding
      {48001, "", 26},   // padded to 49,920
      {720000, "", 250},  // 375 encoder frames, the first 250 kept
      {720001, "Processing failed: Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)", 0},
  };
  for (const auto& c : cases) {
    std::vector<float> samples(c.samples, 0.0f);
    testing::LogRecorder log;
    if (!c.error.empty()) {
      EXPECT_EQ(messageOf([&] { Cloner::cloneVoice(samples, *encoder); }), c.error) << c.samples;
      continue;
    }
    auto voice = Cloner::cloneVoice(samples, *encoder);
    EXPECT_EQ(voice.promptLength, c.frames) << c.samples;
    EXPECT_EQ(voice.audioPrompt.size(), static_cast<size_t>(c.frames) * 1024);
    if (c.samples == 48001) {
      // The sample count is the padded one, but the seconds are those of the input: 48,001 /
      // 24,000 rounds to 2.0, whereas 49,920 / 24,000 = 2.08 would print as 2.1.
      EXPECT_TRUE(log.contains("Encoding 49920 samples (2.0s)"));
    }
    if (c.samples == 720000) {
      EXPECT_TRUE(log.contains("Encoded 375 frames, using 250"));
    }
  }
}

TEST_F(PocketTtsVoiceClonerTest, ReadsConditioningInRowMajorOrderFromEitherElementType) {
  std::vector<float> samples(48000, 0.0f);
  samples[1920 * 3] = 0.5f;  // the fixture adds each frame's first sample
  for (Model* model : {encoder, encoder16}) {
    auto voice = Cloner::cloneVoice(samples, *model);
    ASSERT_EQ(voice.promptLength, 25);
    // The expected values fit frame + (column mod 4) / 4 + the frame's first sample. Frame 24,
    // column 1023 gives 24 + 3/4. Swapped axes would put other values at these indexes, and the
    // quarters are exact in half precision too, so plain equality works for both models.
    EXPECT_EQ(voice.audioPrompt[0 * 1024 + 0], 0.0f);
    EXPECT_EQ(voice.audioPrompt[2 * 1024 + 1], 2.25f);
    EXPECT_EQ(voice.audioPrompt[3 * 1024 + 3], 3.0f + 0.75f + 0.5f);
    EXPECT_EQ(voice.audioPrompt[24 * 1024 + 1023], 24.75f);
  }
}

TEST_F(PocketTtsVoiceClonerTest, ClonesFilesAndRefusesBadOnes) {
  const fs::path wav = dir->path() / "ref.wav";
  // 2 s at 48 kHz: converted to 24 kHz mono first.
  testing::writeFile(wav, wavBytes(std::vector<float>(96000, 0.1f), 48000));
  // Without the conversion, 96,000 samples would make 50 frames instead of 25.
  EXPECT_EQ(Cloner::cloneVoice(wav, *encoder).promptLength, 25);

  testing::writeFile(dir->path() / "empty.wav", wavBytes({}, 24000));
  // The prefix appears twice because the loader's own error text is wrapped in the cloner's.
  EXPECT_EQ(messageOf([&] { Cloner::cloneVoice(dir->path() / "empty.wav", *encoder); }),
            "Processing failed: Failed to load audio file: Processing failed: Audio file contains no samples");
  testing::writeFile(dir->path() / "noise.wav", "not audio at all");
  // rfind with position 0 tests for a prefix; the decoder's reason after it is left open.
  EXPECT_EQ(messageOf([&] { Cloner::cloneVoice(dir->path() / "noise.wav", *encoder); })
                .rfind("Processing failed: Failed to load audio file: ", 0),
            0u);

  // An encoder without the "conditioning" output.
  testing::FixtureModelSpec spec;
  spec.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["other"] = torch.zeros([1, 2, 1024])
    return out
)";
  spec.description.inputs = {testing::feature("audio", {1, 1, -1})};
  spec.description.outputs = {testing::feature("other", {1, 2, 1024})};
  auto wrong = Model::load(testing::writeFixtureModel(dir->path() / "wrong.mlmodelc", spec));
  // 24,000 samples just meet the minimum length, so the missing output is what gets reported.
  EXPECT_EQ(messageOf([&] { Cloner::cloneVoice(std::vector<float>(24000, 0.0f), *wrong); }),
            "Processing failed: Failed to get conditioning output from encoder");
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFilesRoundTripAndSizesAreChecked) {
  PocketTtsVoiceData voice;
  voice.promptLength = 100;
  for (int i = 0; i < 100 * 1024; ++i) voice.audioPrompt.push_back(i * 0.5f);
  const fs::path file = dir->path() / "me.voice";
  testing::writeFile(file, std::string(5000000, 'x'));  // an older, larger file is replaced whole
  Cloner::saveVoice(voice, file);
  // 100 frames * 1,024 floats * 4 bytes: the file holds bare floats with no header, and nothing of
  // the 5,000,000 older bytes is left.
  EXPECT_EQ(fs::file_size(file), 409600u);
  auto loaded = Cloner::loadVoice(file);
  EXPECT_EQ(loaded.promptLength, 100);
  EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir->path())) entries += e.path().filename() == "me.voice";
  EXPECT_EQ(entries, 1);

  struct Case {
    size_t bytes;
    std::string error;
  };
  // The size is first cut down to whole floats: 4,097 bytes give 1,024 floats, one frame, and the
  // odd byte is ignored. 4,100 bytes give 1,025 floats, no whole number of frames. 2 bytes give no
  // float at all, which is refused with the same message.
  std::vector<Case> cases = {
      {4097, ""},
      {4100, "Processing failed: Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
      {2, "Processing failed: Invalid voice file size: 2 bytes (not divisible by embedding dim 1024)"},
      {251 * 4096, "Processing failed: Voice file too large: 251 frames (max 250)"},
  };
  for (const auto& c : cases) {
    testing::writeFile(file, std::string(c.bytes, '\0'));
    if (c.error.empty()) {
      EXPECT_EQ(Cloner::loadVoice(file).promptLength, 1);
    } else {
      EXPECT_EQ(messageOf([&] { Cloner::loadVoice(file); }), c.error);
    }
  }
  EXPECT_THROW(Cloner::loadVoice(dir->path() / "missing.voice"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vornic
