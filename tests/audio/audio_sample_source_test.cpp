/*
 * Checks the two sample sources, one over a vector and one over a mapped file of raw 32-bit
 * floats, against a single set of range rules, and then the factory that converts an audio file
 * into such a raw file. The raw file lives in the system's temporary folder until cleanup is
 * called on the source, so tests that make one remove it themselves. When the factory fails, it
 * must leave no file behind.
 */
#include "vornic/audio/audio_sample_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <numeric>
#include <set>

#include "tests/audio/wav_bytes.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/audio/audio_source_factory.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;

// Each value equals its index, so a copied sample shows which offset it came from.
std::vector<float> ramp(int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// Lists the raw files that the factory has made, known by their name prefix. The folder is looked
// up on each call and follows TMPDIR, so a test that redirects it must do so before the first
// call.
std::set<fs::path> streamingTempFiles() {
  std::set<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().rfind("vornic-streaming-", 0) == 0) files.insert(entry.path());
  }
  return files;
}

// Both sources must clamp ranges the same way.
void expectCopyRules(const AudioSampleSource& source) {
  ASSERT_EQ(source.sampleCount(), 100);
  struct Case {
    std::int64_t offset, count;
    int copied;
    float first;
  };
  // Counts are cut at the end: offset 90 with count 20 copies 10. A negative offset moves to 0
  // without shortening the count, so -5 with count 3 copies samples 0, 1 and 2. Offset 100 is one
  // past the last sample and copies nothing, as does a negative count.
  const Case cases[] = {{90, 20, 10, 90}, {-5, 3, 3, 0}, {100, 5, 0, 0}, {0, 0, 0, 0}, {10, -1, 0, 0}, {99, 1, 1, 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offset) + "/" + ::testing::PrintToString(c.count));
    // The ramp holds no -1, and 25 slots exceed the largest count of 20, so any write beyond the
    // copied samples shows up, zero filling included.
    std::vector<float> destination(25, -1.0f);
    source.copySamples(destination.data(), c.offset, c.count);
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(destination[i], i < c.copied ? c.first + static_cast<float>(i) : -1.0f) << i;
    }
  }
}

TEST(ArrayAudioSampleSource, CopiesClampedRanges) { expectCopyRules(ArrayAudioSampleSource(ramp(100))); }

TEST(ArrayAudioSampleSource, EmptySourceCopiesNothing) {
  ArrayAudioSampleSource empty({});
  // Preset to 7 so that a source which filled the gap with zeros would be caught.
  float destination[2] = {7, 7};
  empty.copySamples(destination, 0, 2);
  EXPECT_EQ(destination[0], 7);
}

TEST(DiskBackedAudioSampleSource, MapsRawFloatsAndCopiesClampedRanges) {
  testing::TempDir dir;
  const auto samples = ramp(100);
  // The two extra bytes make 402 in all. They are not a whole float, so the source must still
  // report 100 samples.
  testing::writeFile(dir / "raw", std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4) + "xy");
  DiskBackedAudioSampleSource source(dir / "raw");
  expectCopyRules(source);
  source.cleanup();
  EXPECT_FALSE(fs::exists(dir / "raw"));
  source.cleanup();  // already gone: nothing happens
}

TEST(AudioSourceFactory, StereoFileBecomesPrivateMappedMonoAtTargetRate) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::writeSineFile(dir / "stereo.wav", testing::SineSpec{44100, 2, 44100 * 3, 1000}));
  auto [source, loadDuration] = AudioSourceFactory().makeDiskBackedSource(dir / "stereo.wav", 16000);
  EXPECT_GE(loadDuration, 0.0);
  EXPECT_NEAR(static_cast<double>(source.sampleCount()), 48000.0, 1.0);
  // The raw file has no header: its size is four bytes for each mono sample.
  EXPECT_EQ(fs::file_size(source.fileURL()), static_cast<std::uintmax_t>(source.sampleCount()) * 4);
  EXPECT_EQ(source.fileURL().parent_path(), fs::temp_directory_path());
  EXPECT_EQ(source.fileURL().filename().string().rfind("vornic-streaming-", 0), 0u);
  EXPECT_EQ(source.fileURL().extension(), ".raw");
  struct stat st {};
  ASSERT_EQ(::stat(source.fileURL().c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds the decoded audio in a folder that
  // other users may share.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<float> window(16000);
  source.copySamples(window.data(), 16000, 16000);
  EXPECT_NEAR(testing::peakFrequency(window, 16000), 1000.0, 2.0);
  // The tail is flushed: the last 10 ms still hold the tone.
  std::vector<float> tail(160);
  source.copySamples(tail.data(), source.sampleCount() - 160, 160);
  float peak = 0;
  for (float x : tail) peak = std::max(peak, std::fabs(x));
  EXPECT_GT(peak, 0.3f);

  // A copy refers to the same file, so cleaning up through it removes the file for the original as
  // well.
  auto copy = source;
  copy.cleanup();
  EXPECT_FALSE(fs::exists(source.fileURL()));
  float still = 0;
  source.copySamples(&still, 0, 1);  // the mapping outlives the file
}

// The rate does not change, so the count stays exactly 20000 and a sample can be compared with the
// mono tone directly. Summing the channels instead of averaging them would make it louder.
TEST(AudioSourceFactory, SameRateSixChannelFileIsAveraged) {
  testing::TempDir dir;
  testing::SineSpec spec{16000, 6, 20000, 440};
  ASSERT_TRUE(testing::writeSineFile(dir / "six.wav", spec, testing::AudioFileKind::wavFloat));
  auto made = AudioSourceFactory().makeDiskBackedSource(dir / "six.wav", 16000);
  EXPECT_EQ(made.source.sampleCount(), 20000);
  std::vector<float> got(20000);
  made.source.copySamples(got.data(), 0, 20000);
  const auto expected = testing::sine(440, 16000, 20000);
  EXPECT_NEAR(got[1234], expected[1234], 1e-6);
  made.source.cleanup();
}

TEST(AudioSourceFactory, FailuresLeaveNoTemporaryFile) {
  testing::TempDir dir;
  // A private temporary folder: other tests running beside this one make streaming files too.
  testing::TempDir scratch;
  // Has to come before the first listing and before any factory call, as both find their folder
  // through TMPDIR.
  testing::ScopedEnv tmpdir("TMPDIR", scratch.path().c_str());
  testing::writeFile(dir / "notes.wav", "plain text, not audio\n");
  testing::writeFile(dir / "empty.wav", "");
  testing::writeFile(dir / "truncated.wav", testing::pcm16Wav(1, 16000, 200, "").substr(0, 20));
  const auto before = streamingTempFiles();
  for (const char* name : {"notes.wav", "empty.wav", "truncated.wav"}) {
    SCOPED_TRACE(name);
    try {
      AudioSourceFactory().makeDiskBackedSource(dir / name, 16000);
      ADD_FAILURE();
    } catch (const AudioSourceError& e) {
      EXPECT_EQ(e.kind(), AudioSourceError::Kind::processingFailed);
      EXPECT_EQ(e.message().rfind("Streaming audio source creation failed: Cannot open audio file", 0), 0u) << e.message();
      // what() is the message with the kind's text in front, so message() can be checked without
      // it.
      EXPECT_EQ(std::string(e.what()), "Processing failed: " + e.message());
    }
  }
  // A target rate no resampler accepts fails after the temporary file was created.
  ASSERT_TRUE(testing::writeSineFile(dir / "ok.wav", testing::SineSpec{16000, 1, 1600, 440}));
  EXPECT_THROW(AudioSourceFactory().makeDiskBackedSource(dir / "ok.wav", -1.0), AudioSourceError);
  // Compares whole sets of paths, so one leftover file from any of the four failures is enough to
  // fail.
  EXPECT_EQ(streamingTempFiles(), before);
}

// The buffer's name is passed as "Output" but appears in lower case within the sentence.
TEST(AudioSourceFactory, ErrorTexts) {
  EXPECT_STREQ(AudioSourceError::failedToAllocateBuffer("Output", 683).what(),
               "Processing failed: Failed to allocate output buffer (683 frames)");
  EXPECT_STREQ(AudioSourceError::processingFailed("x").what(), "Processing failed: x");
}

}  // namespace
}  // namespace vornic
