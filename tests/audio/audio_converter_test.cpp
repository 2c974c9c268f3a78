/*
 * Checks that buffers, plain float vectors, sample buffers and files all come out as mono float
 * samples at the converter's target rate, 16 kHz unless the constructor is given another. Most
 * tests make a tone or a few exact samples, send them through one entry point and compare length,
 * level or peak frequency: the length shows a lost tail, the peak a rate handled wrongly. The
 * tests on header rates and output size put one file through the converter and the disk-backed
 * source factory, so that both keep the same limits while reporting errors of their own types.
 */
#include "vornic/audio/audio_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "tests/audio/wav_bytes.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/audio/audio_file.h"
#include "vornic/audio/audio_source_factory.h"

namespace vornic {
namespace {

using testing::AudioFileKind;
using testing::SineSpec;

// Expects whole frames: the division rounds down, while the copy takes every value in the vector,
// so a partial last frame would be written past the capacity. With two channels, 128 values make
// 64 frames.
AudioPCMBuffer interleavedFloatBuffer(double rate, std::uint32_t channels, const std::vector<float>& interleaved) {
  AudioFormat format{AudioCommonFormat::pcmFormatFloat32, rate, channels, true};
  const auto frames = static_cast<std::int64_t>(interleaved.size() / channels);
  AudioPCMBuffer buffer(format, frames);
  std::memcpy(buffer.rawData(), interleaved.data(), interleaved.size() * sizeof(float));
  // Capacity alone does not count as content. Without this call the buffer would pass for empty,
  // as the buffers of capacity 16 in the empty-buffer test do.
  buffer.setFrameLength(frames);
  return buffer;
}

// The comparison is exact, because mono floats already at 16 kHz must come back unfiltered and
// unrounded.
TEST(AudioConverter, TargetFormatBufferIsCopiedWithoutConversion) {
  AudioConverter converter;
  std::vector<float> samples = {0.1f, -0.2f, 0.3f, 0.7f};
  EXPECT_EQ(converter.resampleBuffer(AudioPCMBuffer::fromMonoFloats(samples, 16000)), samples);
  EXPECT_TRUE(converter.resampleBuffer(AudioPCMBuffer::fromMonoFloats({}, 16000)).empty());
}

// Integers are scaled by 1/32768, so 16384 gives 0.5 and -32768 gives exactly -1. The rate is
// already the target one, so no resampling filter blurs these values and they can be compared
// exactly.
TEST(AudioConverter, Int16BufferGoesThroughConversion) {
  AudioConverter converter;
  AudioPCMBuffer buffer(AudioFormat{AudioCommonFormat::pcmFormatInt16, 16000, 1, false}, 3);
  const std::int16_t values[] = {16384, -32768, 0};
  std::memcpy(buffer.int16ChannelData(0), values, sizeof values);
  buffer.setFrameLength(3);
  EXPECT_EQ(converter.resampleBuffer(buffer), (std::vector<float>{0.5f, -1.0f, 0.0f}));
}

// Counts are in frames, not values: 4800 frames at 48 kHz become 4800 * 16000 / 48000 = 1600
// samples, whether a frame holds two channels or six.
TEST(AudioConverter, FrameCountsOfMultiChannelBuffers) {
  AudioConverter converter;
  SineSpec stereo{48000, 2, 4800, 440};
  // Resampler tail is drained at the end, so the count is the exact rate ratio.
  EXPECT_EQ(converter.resampleBuffer(interleavedFloatBuffer(48000, 2, testing::sineSamples(stereo))).size(), 1600u);
  SineSpec six{48000, 6, 4800, 440};
  EXPECT_EQ(converter.resampleBuffer(interleavedFloatBuffer(48000, 6, testing::sineSamples(six))).size(), 1600u);
}

// Each output sample is the plain mean of its frame: 0.6 / 6 = 0.1 for the first and 2.1 / 6 =
// 0.35 for the second. A sum, or the first channel alone, would give other values.
TEST(AudioConverter, SixChannelsAtTargetRateAreTheirAverage) {
  AudioConverter converter;
  std::vector<float> frames = {0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,  //
                               0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  auto out = converter.resampleBuffer(interleavedFloatBuffer(16000, 6, frames));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.1f);
  EXPECT_FLOAT_EQ(out[1], 0.35f);
}

// Before: an empty buffer of three or more channels threw where an empty mono or stereo one
// gave no samples.
TEST(AudioConverter, EmptyBuffersGiveNoSamplesWhateverTheChannelCount) {
  AudioConverter converter;
  for (std::uint32_t channels : {1u, 2u, 3u, 6u}) {
    // Neither buffer gets a frame length, so both hold zero valid frames; the one with room for 16
    // shows that capacity is not mistaken for samples.
    for (std::int64_t capacity : {0, 16}) {
      AudioPCMBuffer empty(AudioFormat{AudioCommonFormat::pcmFormatFloat32, 48000, channels, true}, capacity);
      EXPECT_TRUE(converter.resampleBuffer(empty).empty()) << channels << " channels, capacity " << capacity;
    }
  }
}

// The empty input comes at 44100 Hz, so it must give nothing even where a conversion would be due.
// At the target rate the samples come back unchanged.
TEST(AudioConverter, ResampleOfEmptyOrTargetRateReturnsInput) {
  AudioConverter converter;
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  std::vector<float> samples = {0.25f, 0.5f};
  EXPECT_EQ(converter.resample(samples, 16000), samples);
}

// Before: the resampler's held-back tail was dropped, so converted audio came out short.
TEST(AudioConverter, ResampleKeepsTheTailAndThePitch) {
  AudioConverter converter;
  // One second of tone, so 44100 samples must become 16000, give or take one for rounding.
  const auto tone = testing::sine(1000, 44100, 44100);
  const auto out = converter.resample(tone, 44100);
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0);
  EXPECT_NEAR(testing::peakFrequency(out, 16000), 1000.0, 2.0);
  // The last 10 ms still carry the tone.
  float tail = 0;
  // At 16 kHz, 160 samples are 10 ms, or ten periods of the 1 kHz tone, so the largest magnitude
  // is near the tone's peak wherever the window starts. Zeros padded on to reach the right length
  // would fail here although the count above passes.
  for (std::size_t i = out.size() - 160; i < out.size(); ++i) tail = std::max(tail, std::fabs(out[i]));
  EXPECT_GT(tail, 0.3f);
}

// The input is one second long at the default target rate. It would stay at 16000 samples if the
// constructor's argument were ignored, and must grow to 24000.
TEST(AudioConverter, OtherTargetRate) {
  AudioConverter converter(24000.0);
  EXPECT_EQ(converter.targetFormat().sampleRate, 24000.0);
  EXPECT_NEAR(static_cast<double>(converter.resample(testing::sine(500, 16000, 16000), 16000).size()), 24000.0, 1.0);
}

// One input file for the parameterized test. The test name is built from all three fields with the
// rate cut to an integer, so two cases that differ only in a fraction of a hertz would clash.
struct FileCase {
  double rate;
  int channels;
  AudioFileKind kind;
};

// Adds nothing to the fixture but the parameter type; the test body reads its case through
// GetParam.
class AudioConverterFiles : public ::testing::TestWithParam<FileCase> {};

// Each file lasts half a second, so every case must give 8000 samples whatever its source rate:
// 22050 Hz, for instance, means 11025 frames in. The 1 kHz tone lies well below half of the lowest
// rate used, 8000 Hz, so every file can carry it.
TEST_P(AudioConverterFiles, ConvertsToSixteenKilohertzMonoKeepingThePitch) {
  const FileCase c = GetParam();
  testing::TempDir dir;
  const auto path = dir / (c.kind == AudioFileKind::flac16 ? "tone.flac" : "tone.wav");
  const auto frames = static_cast<std::int64_t>(c.rate * 0.5);  // half a second
  ASSERT_TRUE(testing::writeSineFile(path, SineSpec{c.rate, c.channels, frames, 1000}, c.kind));
  const auto out = AudioConverter().resampleAudioFile(path);
  EXPECT_NEAR(static_cast<double>(out.size()), 8000.0, 1.0);
  EXPECT_NEAR(testing::peakFrequency(out, 16000), 1000.0, 2.0);
}

// The cases cover rates below, at and above the target, with one, two and six channels, in
// integer, float and FLAC encodings.
INSTANTIATE_TEST_SUITE_P(
    RatesChannelsEncodings, AudioConverterFiles,
    ::testing::Values(FileCase{8000, 1, AudioFileKind::wavPCM16}, FileCase{22050, 2, AudioFileKind::wavPCM16},
                      FileCase{44100, 2, AudioFileKind::wavFloat}, FileCase{48000, 6, AudioFileKind::wavPCM16},
                      FileCase{48000, 1, AudioFileKind::flac16}, FileCase{44100, 6, AudioFileKind::flac16},
                      FileCase{22050, 1, AudioFileKind::wavFloat}, FileCase{16000, 2, AudioFileKind::wavPCM16},
                      FileCase{8000, 2, AudioFileKind::flac16}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
      // GoogleTest wants unique names of letters, digits and underscores, such as
      // 44100Hz_2ch_float. Every kind other than FLAC and float is labelled pcm16, so a case with
      // a new encoding needs a label of its own here.
      const char* kind = info.param.kind == AudioFileKind::flac16 ? "flac" : info.param.kind == AudioFileKind::wavFloat ? "float" : "pcm16";
      return std::to_string(static_cast<int>(info.param.rate)) + "Hz_" + std::to_string(info.param.channels) + "ch_" + kind;
    });

// Each file holds one second at 48 kHz, so about 16000 samples are due from each. The wide
// tolerance applies to the length only: padding from a codec shifts the count but not the pitch,
// which is still held to 3 Hz.
TEST(AudioConverter, ReadsEveryContainerTheLibraryWrites) {
  struct Kind {
    AudioFileKind kind;
    const char* name;
  };
  const Kind kinds[] = {{AudioFileKind::wavPCM24, "a.wav"}, {AudioFileKind::wavPCM32, "b.wav"},
                        {AudioFileKind::wavDouble, "c.wav"}, {AudioFileKind::wavPCMU8, "d.wav"},
                        {AudioFileKind::aiff16, "e.aiff"},   {AudioFileKind::caf16, "f.caf"},
                        {AudioFileKind::oggVorbis, "g.ogg"}, {AudioFileKind::oggOpus, "h.opus"},
                        {AudioFileKind::mp3, "i.mp3"}};
  testing::TempDir dir;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const auto path = dir / k.name;
    if (!testing::writeSineFile(path, SineSpec{48000, 2, 48000, 1000}, k.kind)) continue;  // not built in
    const auto out = AudioConverter().resampleAudioFile(path);
    // Lossy codecs may add priming or padding frames.
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 1200.0);
    EXPECT_NEAR(testing::peakFrequency(out, 16000), 1000.0, 3.0);
  }
}

// Each case breaks the file at a different point: no bytes at all, a header cut off after 30
// bytes, zero channels, zero rate, and text under an audio extension. All must end in the same
// error kind, with the file's name in the message so that a user can tell which file failed.
TEST(AudioConverter, UnreadableFilesFailWithAClearError) {
  testing::TempDir dir;
  struct Bad {
    const char* name;
    std::string bytes;
  };
  const Bad cases[] = {
      {"empty.wav", ""},
      {"truncated-header.wav", testing::pcm16Wav(1, 16000, 200, "").substr(0, 30)},
      {"zero-channels.wav", testing::pcm16Wav(0, 16000, 200, testing::pcm16Frames(100, 1000))},
      {"zero-rate.wav", testing::pcm16Wav(1, 0, 200, testing::pcm16Frames(100, 1000))},
      {"text.wav", "This is not audio at all, just a note that someone renamed.\n"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    testing::writeFile(dir / bad.name, bad.bytes);
    try {
      AudioConverter().resampleAudioFile(dir / bad.name);
      ADD_FAILURE() << "no error";
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.kind(), AudioConverterError::Kind::conversionFailed);
      EXPECT_NE(std::string(e.what()).find(bad.name), std::string::npos) << e.what();
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Audio conversion failed: ", 0), 0u) << e.what();
    }
  }
  // A path that does not exist must also surface as the converter's own error type, so callers
  // need only one handler.
  EXPECT_THROW(AudioConverter().resampleAudioFile(dir / "missing.wav"), AudioConverterError);
}

// The third argument of pcm16Wav is the declared data size in bytes, two for each mono frame. The
// reader takes the smaller of what is declared and what is present.
TEST(AudioConverter, HeaderWhoseDataSizeLiesGivesTheSamplesPresent) {
  testing::TempDir dir;
  // Declares 32,000 frames but carries 1,600.
  testing::writeFile(dir / "long-claim.wav", testing::pcm16Wav(1, 16000, 64000, testing::pcm16Frames(1600, 8192)));
  auto out = AudioConverter().resampleAudioFile(dir / "long-claim.wav");
  ASSERT_EQ(out.size(), 1600u);
  // 8192 / 32768 = 0.25. Finding it in the last sample shows that the output ends on real data.
  EXPECT_FLOAT_EQ(out.back(), 0.25f);
  // Declares 100 frames but carries 1,600 followed by nothing else: the declared size wins.
  testing::writeFile(dir / "short-claim.wav", testing::pcm16Wav(1, 16000, 200, testing::pcm16Frames(1600, 8192)));
  EXPECT_EQ(AudioConverter().resampleAudioFile(dir / "short-claim.wav").size(), 100u);
}

// Before: a header's rate of 1 Hz or more was taken as it came, so a 32 KB file claiming 1 Hz
// asked for a gigabyte of output, and a rate beyond any recording went through too.
TEST(AudioFile, HeadersWithImplausibleRatesAreRefusedByEveryReader) {
  testing::TempDir dir;
  struct Case {
    std::uint32_t rate;
    bool plausible;
  };
  // The accepted range is 1000 to 1000000 Hz with both ends included; 999 and 1000001 sit just
  // outside it.
  const Case cases[] = {{1, false},      {8, false},       {999, false},       {1000, true},
                        {1000000, true}, {1000001, false}, {2147483647, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto path = dir / ("rate-" + std::to_string(c.rate) + ".wav");
    testing::writeFile(path, testing::pcm16Wav(1, c.rate, 200, testing::pcm16Frames(100, 1000)));
    if (c.plausible) {
      EXPECT_EQ(AudioFile(path).processingFormat().sampleRate, c.rate);
      // The 100 frames should become 1600 samples at 1000 Hz and 1.6 at 1000000 Hz; the slack of 2
      // absorbs the rounding.
      EXPECT_NEAR(static_cast<double>(AudioConverter().resampleAudioFile(path).size()), 100.0 * 16000 / c.rate, 2.0);
      auto made = AudioSourceFactory().makeDiskBackedSource(path, 16000);
      EXPECT_NEAR(static_cast<double>(made.source.sampleCount()), 100.0 * 16000 / c.rate, 2.0);
      // The source's raw file lies in the system's temporary folder, not in dir, so it has to be
      // removed explicitly.
      made.source.cleanup();
      continue;
    }
    // The reader must refuse in its constructor, before anyone can ask it for a format or samples.
    // The converter and the factory below must pass on its "invalid header" text inside their own
    // error types.
    try {
      AudioFile file(path);
      ADD_FAILURE() << "opened";
    } catch (const AudioFileError& e) {
      EXPECT_EQ(e.kind(), AudioFileError::Kind::openFailed);
      const std::string what = e.what();
      EXPECT_NE(what.find("invalid header"), std::string::npos) << what;
      EXPECT_NE(what.find("sample rate"), std::string::npos) << what;
      EXPECT_NE(what.find(path.filename().string()), std::string::npos) << what;
    }
    try {
      AudioConverter().resampleAudioFile(path);
      ADD_FAILURE() << "converted";
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.kind(), AudioConverterError::Kind::conversionFailed);
      EXPECT_NE(std::string(e.what()).find("invalid header"), std::string::npos) << e.what();
    }
    try {
      // The cleanup runs only if a source is wrongly made, so that a failing test leaves no raw
      // file behind.
      AudioSourceFactory().makeDiskBackedSource(path, 16000).source.cleanup();
      ADD_FAILURE() << "made a source";
    } catch (const AudioSourceError& e) {
      EXPECT_NE(e.message().find("invalid header"), std::string::npos) << e.message();
    }
  }
}

// Before: any step up in rate was taken, so audio at a few hertz became 16,000 samples of
// output for each sample of input.
TEST(AudioConverter, OutputIsBoundedRelativeToTheInput) {
  const std::vector<float> mono(64, 0.25f);
  // Takes the conversion as a callable so that it throws inside this try block. The expected kind
  // is failedToCreateConverter, which sets a refused rate step apart from conversionFailed, the
  // kind used for unreadable files.
  const auto expectRefused = [](const std::function<void()>& convert, const char* what) {
    try {
      convert();
      ADD_FAILURE() << what << " converted";
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateConverter) << what;
    }
  };
  // 64 output samples for one of input is the largest step taken: 250 Hz to 16 kHz.
  EXPECT_NEAR(static_cast<double>(AudioConverter().resample(mono, 250).size()), 64.0 * 64, 2.0);
  // 16000 / 249 is about 64.3, just over the limit, while 16000 / 250 is exactly 64.
  expectRefused([&] { AudioConverter().resample(mono, 249); }, "mono samples");
  // Both vectors hold 64 frames, like the mono input, so all three should give 64 * 64 = 4096
  // samples. The limit applies per frame and does not loosen or tighten with the channel count.
  std::vector<float> stereo(128, 0.25f), six(64 * 6, 0.25f);
  EXPECT_NEAR(static_cast<double>(AudioConverter().resampleBuffer(interleavedFloatBuffer(250, 2, stereo)).size()),
              64.0 * 64, 2.0);
  expectRefused([&] { AudioConverter().resampleBuffer(interleavedFloatBuffer(249, 2, stereo)); }, "stereo buffer");
  EXPECT_EQ(AudioConverter().resampleBuffer(interleavedFloatBuffer(250, 6, six)).size(), 64u * 64);
  expectRefused([&] { AudioConverter().resampleBuffer(interleavedFloatBuffer(249, 6, six)); }, "six channels");

  // A file at the lowest rate a header may give, to a target 64 times higher and just above.
  testing::TempDir dir;
  const auto path = dir / "lowest.wav";
  testing::writeFile(path, testing::pcm16Wav(1, 1000, 200, testing::pcm16Frames(100, 1000)));
  // 100 frames at 1000 Hz, raised 64 times, make 6400 samples. The limit is a ratio, so it moves
  // with the target rate: 64001 Hz is already too high for this file.
  EXPECT_NEAR(static_cast<double>(AudioConverter(64000.0).resampleAudioFile(path).size()), 6400.0, 2.0);
  expectRefused([&] { AudioConverter(64001.0).resampleAudioFile(path); }, "file");
  // The factory converts along its own path and must stop at the same ratio, reporting it as an
  // AudioSourceError.
  auto made = AudioSourceFactory().makeDiskBackedSource(path, 64000);
  EXPECT_NEAR(static_cast<double>(made.source.sampleCount()), 6400.0, 2.0);
  made.source.cleanup();
  try {
    AudioSourceFactory().makeDiskBackedSource(path, 64001).source.cleanup();
    ADD_FAILURE() << "disk-backed source made";
  } catch (const AudioSourceError& e) {
    EXPECT_NE(e.message().find("failed to create converter"), std::string::npos) << e.message();
  }
}

// At 16 kHz the one sample passes through as 16384 / 32768 = 0.5. At 48 kHz it covers only a third
// of an output sample, so either none or one is accepted.
TEST(AudioConverter, SingleSampleFile) {
  testing::TempDir dir;
  testing::writeFile(dir / "one16k.wav", testing::pcm16Wav(1, 16000, 2, testing::pcm16Frames(1, 16384)));
  EXPECT_EQ(AudioConverter().resampleAudioFile(dir / "one16k.wav"), std::vector<float>{0.5f});
  testing::writeFile(dir / "one48k.wav", testing::pcm16Wav(1, 48000, 2, testing::pcm16Frames(1, 16384)));
  EXPECT_LE(AudioConverter().resampleAudioFile(dir / "one48k.wav").size(), 1u);
}

TEST(AudioConverter, SampleBuffers) {
  AudioConverter converter;
  AudioSampleBuffer missing;
  // A sample count is set so that the absent format is the reason for the failure, not an empty
  // buffer.
  missing.numSamples = 4;
  try {
    converter.resampleSampleBuffer(missing);
    ADD_FAILURE();
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.kind(), AudioConverterError::Kind::sampleBufferFormatMissing);
    EXPECT_STREQ(e.what(), "Sample buffer is missing a valid audio format description.");
  }

  AudioSampleBuffer stereo;
  stereo.formatDescription = AudioFormat{AudioCommonFormat::pcmFormatInt16, 48000, 2, true};
  stereo.numSamples = 4800;
  // 4800 frames of two channels at two bytes each, which is exactly what the format and numSamples
  // call for.
  stereo.data.resize(4800 * 2 * 2);
  EXPECT_EQ(converter.extractAVAudioPCMBuffer(stereo).frameLength(), 4800);
  EXPECT_EQ(converter.resampleSampleBuffer(stereo).size(), 1600u);

  // Ten bytes hold two and a half frames while numSamples still says 4800, so the copy must fail
  // instead of reading past the data.
  stereo.data.resize(10);
  try {
    converter.resampleSampleBuffer(stereo);
    ADD_FAILURE();
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.kind(), AudioConverterError::Kind::sampleBufferCopyFailed);
    EXPECT_EQ(std::string(e.what()), "Failed to copy samples from CMSampleBuffer (status: -12731)");
  }
  stereo.formatDescription->sampleRate = 0;
  EXPECT_THROW(converter.extractAVAudioPCMBuffer(stereo), AudioConverterError);
}

// The texts are compared whole, so any change of wording has to be made here too. Without a
// reason, conversionFailed falls back to "Unknown error".
TEST(AudioConverter, ErrorDescriptions) {
  EXPECT_STREQ(AudioConverterError::conversionFailed().what(), "Audio conversion failed: Unknown error");
  EXPECT_STREQ(AudioConverterError::conversionFailed("disk gone").what(), "Audio conversion failed: disk gone");
  EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
  EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
  EXPECT_STREQ(AudioConverterError::failedToCreateSourceFormat().what(),
               "Failed to create a source audio format description for CMSampleBuffer.");
}

}  // namespace
}  // namespace vornic
