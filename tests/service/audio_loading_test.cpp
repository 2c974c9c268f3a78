#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "apps/quillo_ondrel/audio_loading.h"
#include "tests/audio/wav_bytes.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/patience.h"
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

std::string errorOf(const std::string& path) {
  try {
    loadAudio(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Before: a 150 KB file whose header said 1 Hz became about 614 million samples (5.5 GB); a
// FIFO nobody writes held its handler in open() for ever.
TEST(LoadAudioTest, HeadersThatAskForTooMuchAndFilesThatAreNotFilesAreRefusedAtOnce) {
  TempDir dir("quillo-audio");
  const std::string payload = pcm16Frames(75000, 100);  // 150 KB
  struct Case {
    std::string name;
    std::uint32_t rate;
    std::string error;  // a part of it; "" when the file is taken
  };
  // A rate no audio file has is the file's own invalid header; one too coarse for dictation is ours.
  for (const Case& c :
       std::vector<Case>{{"one_hz", 1, "invalid header (1 channels, 1 Hz)"},
                         {"below", 7999, "audio sample rate of 7999 Hz is below the minimum of 8000 Hz"},
                         {"lowest", 8000, ""}}) {
    writeFile(dir / (c.name + ".wav"), pcm16Wav(1, c.rate, static_cast<std::uint32_t>(payload.size()), payload));
    const std::string error = errorOf(dir / (c.name + ".wav"));
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "") << c.name;
    }
  }

  // Just over an hour at 8 kHz, one byte a frame: refused from the header, before any read
  // (the file is sparse, so reading it would show as work).
  const std::uint32_t overAnHour = 8000u * 3601u;
  std::string header = pcm16Wav(1, 8000, overAnHour, "");
  header.replace(header.find("fmt ") + 8, 16, le16(1) + le16(1) + le32(8000) + le32(8000) + le16(1) + le16(8));
  writeFile(dir / "long.wav", header);
  ASSERT_EQ(::truncate((dir / "long.wav").c_str(), static_cast<off_t>(header.size() + overAnHour)), 0);
  EXPECT_NE(errorOf(dir / "long.wav").find("recording of 3601 s is longer than the maximum of 3600 s"),
            std::string::npos)
      << errorOf(dir / "long.wav");

  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(errorOf(dir / "fifo.wav").find("not a regular file"), std::string::npos);
  // A blocking open never returns.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::generous(std::chrono::seconds(30)));
  EXPECT_NE(errorOf("/dev/zero").find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace vornic::quillo
