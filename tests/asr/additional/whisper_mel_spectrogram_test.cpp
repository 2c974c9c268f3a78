/*
 * Checks a log-mel spectrogram of 128 rows, one per mel band with one value per frame, against a
 * stored reference table, and then its frame count and its normalised floor. The tests call
 * compute repeatedly on one object, so they also rely on each call being independent of the last.
 */
#include "vornic/asr/additional/whisper_mel_spectrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vornic {
namespace {

#include "tests/asr/additional/data/whisper_mel_reference.inc"

// The signal of make_whisper_mel_reference.py, with the same double-precision steps.
std::vector<float> referenceSignal() {
  std::vector<float> out;
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on every
    // platform.
    seed = seed * 1664525u + 1013904223u;
    // Dropping 8 bits leaves 24, and 16777216 is 2^24, so the noise lies in [-0.5, 0.5).
    const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    // The level steps up every 320 samples, from 0.05 to 1.0 in four steps, then starts over.
    const double envelope = 0.05 + 0.95 * static_cast<double>((i / 320) % 4) / 3.0;
    const double tone = 0.3 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0);
    out.push_back(static_cast<float>(noise * envelope + tone));
  }
  return out;
}

TEST(WhisperMelSpectrogramTest, MatchesAnIndependentDoublePrecisionReference) {
  WhisperMelSpectrogram mel;
  const auto rows = mel.compute(referenceSignal());
  ASSERT_EQ(rows.size(), 128u);
  double worst = 0;
  for (int m = 0; m < 128; ++m) {
    ASSERT_EQ(rows[m].size(), static_cast<size_t>(kReferenceFrames));
    // The table is flat, one mel row after another.
    for (int t = 0; t < kReferenceFrames; ++t)
      worst = std::max(worst, std::abs(rows[m][t] - kReferenceMel[m * kReferenceFrames + t]));
  }
  EXPECT_LT(worst, 1e-4) << worst;
}

TEST(WhisperMelSpectrogramTest, FrameCountIsSamplesOverHopFromTheFirstSample) {
  WhisperMelSpectrogram mel;
  // Frames are samples / 160 rounded down: 16159 still gives 100. Below one hop the result has no
  // rows at all, not 128 empty ones.
  const std::pair<size_t, size_t> cases[] = {{159, 0}, {160, 1}, {16000, 100}, {16159, 100}, {16160, 101}};
  for (auto [samples, frames] : cases) {
    const auto rows = mel.compute(std::vector<float>(samples, 0.1f));
    if (frames == 0) {
      EXPECT_TRUE(rows.empty()) << samples;
      continue;
    }
    ASSERT_EQ(rows.size(), 128u) << samples;
    for (const auto& row : rows) EXPECT_EQ(row.size(), frames) << samples;
  }
}

TEST(WhisperMelSpectrogramTest, SilenceAndTheEightDecadeFloor) {
  WhisperMelSpectrogram mel;
  // Whisper clamps power at 1e-10, so silence has a log10 of -10, and (-10 + 4) / 4 = -1.5.
  for (const auto& row : mel.compute(std::vector<float>(1600, 0.0f)))
    for (float v : row) ASSERT_EQ(v, -1.5f);

  // One loud frame among silence: the silent frames sit exactly at the floor, 2 below the top.
  std::vector<float> audio(1600, 0.0f);
  for (int i = 800; i < 960; ++i) audio[i] = 0.8f * std::sin(0.3f * static_cast<float>(i));
  const auto rows = mel.compute(audio);
  float top = -1e9f, bottom = 1e9f;
  for (const auto& row : rows)
    for (float v : row) top = std::max(top, v), bottom = std::min(bottom, v);
  // Eight decades divided by the scale of 4 give 2.
  EXPECT_NEAR(top - bottom, 2.0f, 1e-5f);
  // The tone starts at sample 800, well clear of frame 0, so that frame is at the floor in every
  // band.
  for (const auto& row : rows) EXPECT_EQ(row[0], bottom);

  // Scratch buffers carry nothing over between calls.
  EXPECT_EQ(mel.compute(audio), rows);
}

}  // namespace
}  // namespace vornic
