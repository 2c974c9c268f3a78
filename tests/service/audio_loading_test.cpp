#include <gtest/gtest.h>

#include <cmath>

#include "apps/quillo_ondrel/audio_loading.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornic::quillo {
namespace {

using namespace vornic::testing;

TEST(LoadAudioTest, SixteenKilohertzMonoPassesThroughUnchanged) {
  TempDir dir("quillo-audio");
  SineSpec spec;
  spec.frames = 20000;
  ASSERT_TRUE(writeSineFile(dir / "a.wav", spec, AudioFileKind::wavFloat));
  std::vector<float> samples = loadAudio(dir / "a.wav");
  EXPECT_EQ(samples, sineSamples(spec));
}

TEST(LoadAudioTest, StereoIsConvertedFromItsFirstChannel) {
  TempDir dir("quillo-audio");
  SineSpec spec;
  spec.sampleRate = 44100;
  spec.channels = 2;
  spec.frames = 44100;
  spec.channelFrequencies = {440.0, 1000.0};
  ASSERT_TRUE(writeSineFile(dir / "s.wav", spec, AudioFileKind::wavPCM16));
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
