// The real Silero network on generated audio: silence, and espeak-ng speech with silences of
// known length between phrases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tests/support/fixture_vad.h"
#include "tests/support/temp_dir.h"
#include "vornic/audio/audio_converter.h"
#include "vornic/vad/vad_manager.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

// Loads the real network once for the suite and offers generated speech to the tests. Each test
// wraps the shared model in a detector of its own.
class SileroVadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new vt::TempDir("vornic-silero");
    ModelConfiguration configuration;
    configuration.threadCount = 1;
    model = Model::load(vt::installSileroVad(dir->path() / "silero-vad-unified-256ms-v6.0.0.mlmodelc"), configuration);
  }
  static void TearDownTestSuite() {
    // The model goes first, as its files lie in the folder deleted next.
    model.reset();
    delete dir;
  }
  static inline vt::TempDir* dir = nullptr;
  static inline std::shared_ptr<Model> model;

  // A phrase spoken by espeak-ng at 16 kHz, trimmed to where its level first and last rises.
  static std::vector<float> phrase(const std::string& name, const std::string& text) {
    const auto wav = dir->path() / (name + ".wav");
    // The path and the text are put between single quotes for the shell, so neither may contain
    // one.
    const std::string command = "espeak-ng -v en -s 150 -w '" + wav.string() + "' '" + text + "' >/dev/null 2>&1";
    // A failing command, such as when espeak-ng is not installed, gives an empty phrase, which the
    // callers assert against.
    if (std::system(command.c_str()) != 0) return {};
    auto samples = AudioConverter().resampleAudioFile(wav);
    // `last` is one past the final loud sample. If no sample reaches 0.01 the two meet and the
    // phrase is empty.
    size_t first = 0, last = samples.size();
    while (first < last && std::fabs(samples[first]) < 0.01f) ++first;
    while (last > first && std::fabs(samples[last - 1]) < 0.01f) --last;
    return {samples.begin() + static_cast<std::ptrdiff_t>(first), samples.begin() + static_cast<std::ptrdiff_t>(last)};
  }
};

TEST_F(SileroVadTest, SilenceLowSpeechHigh) {
  VadManager detector(VadConfig::defaultConfig(), model);
  const auto silent = detector.processAudioSamples(std::vector<float>(16000 * 2, 0.0f));
  // Two seconds are 32,000 samples, so eight chunks are checked, the last one partly filled.
  for (const auto& r : silent) EXPECT_LT(r.probability, 0.1f);

  const auto speech = phrase("speech", "The quick brown fox jumps over the lazy dog near the river bank");
  // Asks for more than one second of speech, so that a failed synthesis stops the test here with a
  // clear message.
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng produced no speech";
  const auto results = detector.processAudioSamples(speech);
  float best = 0;
  size_t voiced = 0;
  for (const auto& r : results) {
    best = std::max(best, r.probability);
    voiced += r.isVoiceActive;
  }
  EXPECT_GT(best, 0.9f);
  // Speech has short gaps of its own, so only more than half of the chunks must count as voiced.
  EXPECT_GT(voiced, results.size() / 2);
}

TEST_F(SileroVadTest, SegmentsMatchTheKnownSpeech) {
  VadManager detector(VadConfig::defaultConfig(), model);
  const auto a = phrase("a", "Good morning everyone, thank you for coming today");
  const auto b = phrase("b", "Let us begin with the first item on the agenda");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // The recording is 1 s of silence, phrase a, 2 s of silence, phrase b and 1 s of silence. Each
  // boundary is read from the length so far, so aStart is exactly 1.0.
  std::vector<float> recording(16000, 0.0f);
  const double aStart = recording.size() / 16000.0;
  recording.insert(recording.end(), a.begin(), a.end());
  const double aEnd = recording.size() / 16000.0;
  // Two seconds are well over the 0.75 s of silence that ends speech, so the phrases must come out
  // as two segments. A pause inside a phrase must stay too short to split it.
  recording.insert(recording.end(), 16000 * 2, 0.0f);
  const double bStart = recording.size() / 16000.0;
  recording.insert(recording.end(), b.begin(), b.end());
  const double bEnd = recording.size() / 16000.0;
  recording.insert(recording.end(), 16000, 0.0f);

  const auto config = VadSegmentationConfig::defaultConfig();
  const auto segments = detector.segmentSpeech(recording, config);
  ASSERT_EQ(segments.size(), 2u);
  // Boundaries move outwards by the padding and are found only to a whole chunk: 0.1 + 0.256 =
  // 0.356 s.
  const double tolerance = config.speechPadding + 4096 / 16000.0;
  EXPECT_NEAR(segments[0].startTime, aStart, tolerance);
  EXPECT_NEAR(segments[0].endTime, aEnd, tolerance);
  EXPECT_NEAR(segments[1].startTime, bStart, tolerance);
  EXPECT_NEAR(segments[1].endTime, bEnd, tolerance);
  const auto audio = detector.segmentSpeechAudio(recording, config);
  ASSERT_EQ(audio.size(), 2u);
  // The cut audio must have exactly the length its segment states, with no rounding difference
  // between the two calls.
  EXPECT_EQ(audio[0].size(), static_cast<size_t>(segments[0].sampleCount(16000)));
}

}  // namespace
}  // namespace vornic
