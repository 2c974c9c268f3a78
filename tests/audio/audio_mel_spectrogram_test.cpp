/*
 * Checks log-mel spectrograms against reference tables and against properties that can be worked
 * out by hand, such as frame counts, the value of silence and the area of a filter. Results are
 * flat arrays in one of two layouts: computeFlat stores band * numFrames + frame,
 * computeFlatTransposed stores frame * 128 + band for 128 bands. In both, melLength counts the
 * frames that stand for audio, while numFrames also includes padding. The reference tables are
 * included inside the unnamed namespace, which keeps their names local to these tests.
 */
#include "vornic/audio/audio_mel_spectrogram.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/audio_fixtures.h"

namespace vornic {
namespace {

#include "tests/audio/data/mel_reference.inc"

using Mel = AudioMelSpectrogram;
// The value that zero power maps to: -24 * 0.693147 = -16.6355.
constexpr float kLogOfFloor = -16.635532f;  // ln(2^-24)

// The second argument, 0.25, is the sample that came just before the signal; pre-emphasis needs it
// for the first sample, so the reference matches only with the same value.
TEST(AudioMelSpectrogram, MatchesIndependentReferenceMelMajor) {
  Mel mel;  // streaming configuration
  const auto r = mel.computeFlat(kMelSignal, 0.25f);
  ASSERT_EQ(r.melLength, kStreamingFrames);
  ASSERT_EQ(r.numFrames, kStreamingFrames);
  ASSERT_EQ(r.mel.size(), std::size(kStreamingMelMajor));
  for (std::size_t i = 0; i < r.mel.size(); ++i) EXPECT_NEAR(r.mel[i], kStreamingMelMajor[i], 2e-3) << i;

  // The frame-major form holds the same values transposed.
  const auto t = mel.computeFlatTransposed(kMelSignal, 0.25f);
  ASSERT_EQ(t.numFrames, kStreamingFrames);
  for (int f = 0; f < t.numFrames; ++f) {
    // Exact equality holds because the two layouts differ only in order, not in arithmetic.
    for (int m = 0; m < 128; ++m) EXPECT_EQ(t.mel[f * 128 + m], r.mel[m * r.numFrames + f]);
  }
}

TEST(AudioMelSpectrogram, MatchesIndependentReferencePrePaddedClampedPeriodic) {
  // Transform length 400 (not a power of two), no pre-emphasis, padTo 3.
  Mel mel(8000, 40, 400, 80, 320, 0.0f, 3, 1e-6f, Mel::LogFloorMode::clamped, true);
  const auto r = mel.computeFlatTransposed(kMelSignal, 0.0f, Mel::PaddingMode::prePadded);
  ASSERT_EQ(r.melLength, kPrePaddedFrames);
  ASSERT_EQ(r.numFrames, kPrePaddedNumFrames);
  ASSERT_EQ(r.mel.size(), std::size(kPrePaddedFrameMajor));
  for (std::size_t i = 0; i < r.mel.size(); ++i) EXPECT_NEAR(r.mel[i], kPrePaddedFrameMajor[i], 2e-3) << i;
}

// Centred frames number 1 + samples / 160, so 16000 samples give 101 and 160 give 2. In pre-padded
// mode 400 samples, a full window but less than the 512-point transform, still give a frame. With
// compute, 300 samples give one frame and 200 give none and an empty result.
TEST(AudioMelSpectrogram, FrameCounts) {
  Mel mel;
  EXPECT_EQ(mel.computeFlat(std::vector<float>(16000, 0.1f)).melLength, 101);
  EXPECT_EQ(mel.computeFlat(std::vector<float>(160, 0.1f)).melLength, 2);
  EXPECT_EQ(mel.computeFlatTransposed(std::vector<float>(512, 0.1f), 0, Mel::PaddingMode::prePadded).melLength, 1);
  EXPECT_EQ(mel.computeFlatTransposed(std::vector<float>(400, 0.1f), 0, Mel::PaddingMode::prePadded).melLength, 1);
  EXPECT_EQ(mel.compute(std::vector<float>(300, 0.1f)).second, 1);
  EXPECT_EQ(mel.compute(std::vector<float>(200, 0.1f)).second, 0);
  EXPECT_TRUE(mel.compute(std::vector<float>(200, 0.1f)).first.empty());
}

// The buffer still has one frame, so its shape stays usable, and melLength 0 says that none of it
// is audio. The frame holds plain zeros, not the log of the floor.
TEST(AudioMelSpectrogram, EmptyAudioGivesOneZeroFrame) {
  Mel mel;
  for (const auto& r : {mel.computeFlat({}), mel.computeFlatTransposed({})}) {
    EXPECT_EQ(r.melLength, 0);
    EXPECT_EQ(r.numFrames, 1);
    EXPECT_EQ(r.mel, std::vector<float>(128, 0.0f));
  }
}

// 101 frames rounded up to a multiple of 8 make 104, so frames 101 to 103 are zero. Frame 100 is
// the last real one and must not be overwritten.
TEST(AudioMelSpectrogram, PadToRoundsUpWithZeroFrames) {
  Mel mel(16000, 128, 512, 160, 400, 0.97f, 8);
  const auto audio = testing::sine(440, 16000, 16000);
  const auto r = mel.computeFlat(audio);
  EXPECT_EQ(r.melLength, 101);
  ASSERT_EQ(r.numFrames, 104);
  for (int m = 0; m < 128; ++m) {
    for (int t = 101; t < 104; ++t) EXPECT_EQ(r.mel[m * 104 + t], 0.0f);
    EXPECT_NE(r.mel[m * 104 + 100], 0.0f);
  }
}

// With zero power, adding the floor and clamping to it both leave the floor itself, so the two
// modes must agree here.
TEST(AudioMelSpectrogram, SilenceGivesLogOfTheFloorInBothModes) {
  for (auto mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
    Mel mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, mode);
    for (float v : mel.computeFlat(std::vector<float>(1600, 0.0f)).mel) EXPECT_NEAR(v, kLogOfFloor, 1e-5);
  }
}

// 1600 samples fill only 11 centred frames. The requested frames beyond them count as audio in
// melLength and hold the log of the floor, unlike the zeros that padTo appends.
TEST(AudioMelSpectrogram, ExpectedFrameCountBeyondTheSignalGivesFloorFrames) {
  Mel mel;
  const auto r = mel.computeFlatTransposed(std::vector<float>(1600, 0.3f), 0, Mel::PaddingMode::center, 20);
  ASSERT_EQ(r.melLength, 20);
  for (int m = 0; m < 128; ++m) EXPECT_NEAR(r.mel[19 * 128 + m], kLogOfFloor, 1e-5);
}

TEST(AudioMelSpectrogram, PreEmphasisCarriesTheLastSample) {
  Mel mel;
  const std::vector<float> audio(800, 0.5f);
  // A constant signal pre-emphasised against itself is almost silent after the first sample;
  // against 0 it starts with an impulse of 0.5, whose flat spectrum shows in the high bands of
  // the first frame.
  const auto continued = mel.computeFlat(audio, 0.5f);
  const auto fresh = mel.computeFlat(audio, 0.0f);
  const int band = 120;
  // In this layout band * numFrames is the band's value in frame 0. A gap of 3 in natural log is a
  // factor of about 20 in power.
  EXPECT_LT(continued.mel[band * continued.numFrames], fresh.mel[band * fresh.numFrames] - 3.0f);
}

TEST(AudioMelSpectrogram, WindowsAndFilterbank) {
  const auto periodic = Mel::createHannWindow(8, true);
  const auto symmetric = Mel::createHannWindow(9, false);
  // A periodic window of 8 and a symmetric one of 9 both divide the cosine's period by 8, so their
  // first eight points coincide.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(periodic[i], symmetric[i], 1e-6);
  EXPECT_EQ(periodic[0], 0.0f);
  EXPECT_TRUE(Mel::createHannWindow(0, false).empty());

  Mel mel;
  const auto bank = mel.getFilterbank();
  ASSERT_EQ(bank.size(), 128u);
  // A real transform of 512 points has 512 / 2 + 1 = 257 distinct bins.
  ASSERT_EQ(bank[0].size(), 257u);
  EXPECT_EQ(mel.getHannWindow().size(), 400u);
  // Slaney area normalisation: each triangle's area in Hz is 1 (up to bin sampling).
  const double binHz = 16000.0 / 512.0;
  double area = 0;
  for (float w : bank[100]) area += w * binHz;
  EXPECT_NEAR(area, 1.0, 0.05);
}

TEST(AudioMelSpectrogram, SpectralPeakLandsInTheRightBand) {
  Mel mel;
  const auto r = mel.computeFlatTransposed(testing::sine(1000, 16000, 3200));
  const auto bank = mel.getFilterbank();
  const int bin = 32;  // 1000 Hz at 31.25 Hz per bin
  int expected = 0;
  // The expected band is looked up in the filterbank, as the one weighing bin 32 most, so the test
  // does not depend on a fixed band number.
  for (int m = 0; m < 128; ++m) {
    if (bank[m][bin] > bank[expected][bin]) expected = m;
  }
  // Frame 10 of 21 is centred on sample 1600, far enough from both ends that padding does not
  // reach it.
  const float* frame = r.mel.data() + 10 * 128;
  EXPECT_EQ(std::max_element(frame, frame + 128) - frame, expected);
}

// In turn: a hop of zero, a transform shorter than the window, a rate of zero and no bands. Each
// must be refused on construction, before any audio is given.
TEST(AudioMelSpectrogram, RejectsImpossibleConfigurations) {
  EXPECT_THROW(Mel(16000, 128, 512, 0, 400), std::invalid_argument);
  EXPECT_THROW(Mel(16000, 128, 256, 160, 400), std::invalid_argument);
  EXPECT_THROW(Mel(0, 128, 512, 160, 400), std::invalid_argument);
  EXPECT_THROW(Mel(16000, 0, 512, 160, 400), std::invalid_argument);
}

}  // namespace
}  // namespace vornic
