#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>

#include "apps/quillo_ondrel/audio_loading.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornic::quillo {
namespace {

using namespace vornic::testing;

TEST(LoadAudioTest, SixteenKilohertzMonoPassesThroughUnchanged) {
  TempDir dir("quillo-audio");
  SineSpec tone;
  tone.frames = 20000;
  ASSERT_TRUE(writeSineFile(dir / "a.wav", tone, AudioFileKind::wavFloat));
  std::vector<float> samples = loadAudio(dir / "a.wav");
  EXPECT_EQ(samples, sineSamples(tone));
}

TEST(LoadAudioTest, StereoIsConvertedFromItsFirstChannel) {
  TempDir dir("quillo-audio");
  // 440 Hz on the left, 1 kHz on the right, one second at 44.1 kHz.
  const std::vector<float> left = sine(440.0, 44100, 44100);
  const std::vector<float> right = sine(1000.0, 44100, 44100);
  std::vector<float> interleaved;
  for (size_t i = 0; i < left.size(); ++i) {
    interleaved.push_back(left[i]);
    interleaved.push_back(right[i]);
  }
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open((dir / "s.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(left.size()));
  sf_close(f);

  std::vector<float> samples = loadAudio(dir / "s.wav");
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 64.0);
  EXPECT_LE(samples.size(), 16000u + 1024u);
  EXPECT_NEAR(peakFrequency(samples, 16000.0, 100.0, 2000.0), 440.0, 3.0);
}

TEST(LoadAudioTest, MissingOrNonAudioFilesFail) {
  TempDir dir("quillo-audio");
  writeFile(dir / "notes.txt", "not audio at all");
  EXPECT_THROW(loadAudio(dir / "missing.wav"), std::exception);
  EXPECT_THROW(loadAudio(dir / "notes.txt"), std::exception);
  EXPECT_THROW(loadAudio(dir.path()), std::exception);
}

}  // namespace
}  // namespace vornic::quillo
