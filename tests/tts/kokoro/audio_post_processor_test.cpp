/*
 * Checks the audio filters by their numbers: reference coefficients, an impulse through the whole
 * chain, very short or constant buffers, and the measured level of pure tones. The filters change
 * the buffer in place, so tests copy an input they need again. The chain test builds its expected
 * output from the coefficient functions, so the reference test is what pins the absolute values.
 */
#include "vornic/tts/shared/audio_post_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vornic {
namespace {

namespace APP = AudioPostProcessor;

TEST(AudioPostProcessorTest, ReferenceCoefficientsAt24kHz) {
  // This is 1 / (1 + 2 * pi * 80 / 24000) = 1 / 1.020944, the factor of a first-order high-pass
  // with its corner at 80 Hz.
  EXPECT_NEAR(APP::rumbleCoefficient(24000, 80), 0.97948569f, 1e-7);
  const auto q = APP::deEssCoefficients(24000, 6000, -3);
  // The five values form a high shelf: (b0 + b1 + b2) / (1 + a1 + a2) is 1 at 0 Hz, and (b0 - b1 +
  // b2) / (1 - a1 + a2) is about 0.708, or -3 dB, at half the sample rate.
  EXPECT_NEAR(q.b0, 0.84139514f, 1e-6);
  EXPECT_NEAR(q.b1, 0.085031606f, 1e-6);
  EXPECT_NEAR(q.b2, 0.14581876f, 1e-6);
  EXPECT_NEAR(q.a1, -0.10106043f, 1e-6);
  EXPECT_NEAR(q.a2, 0.17330593f, 1e-6);
}

// The chain's impulse response shows which filters ran and with which coefficients.
TEST(AudioPostProcessorTest, ChainRunsRumbleThenShelf) {
  const float a = APP::rumbleCoefficient(24000, 80);
  const auto q = APP::deEssCoefficients(24000, 6000, -3);
  std::vector<float> x = {0, 1, 0, 0, 0};

  std::vector<float> rumbleOnly = x;
  APP::applyTtsPostProcessing(rumbleOnly, 24000, 0, false);
  // Each output is a * (previous output + input - previous input): a at the impulse, then a * (a +
  // 0 - 1), about -0.0201, and from there a further factor of a per sample.
  std::vector<float> expectRumble = {0, a, a * (a - 1), a * a * (a - 1), a * a * a * (a - 1)};
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(rumbleOnly[i], expectRumble[i], 1e-6) << i;

  std::vector<float> chain = x;
  APP::applyTtsPostProcessing(chain, 24000, -3, false);
  // Shelf over the rumble output r: y0 = b0 r0, y1 = b0 r1 + b1 r0 - a1 y0, ...
  std::vector<float> y(x.size());
  float s1 = 0, s2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    y[i] = q.b0 * expectRumble[i] + s1;
    // s1 carries what earlier samples add to the next output, s2 what they add to the one after.
    // s1 is updated first because it needs the old s2.
    s1 = s2 + q.b1 * expectRumble[i] - q.a1 * y[i];
    s2 = q.b2 * expectRumble[i] - q.a2 * y[i];
  }
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(chain[i], y[i], 1e-6) << i;
  EXPECT_NEAR(chain[1], q.b0 * a, 1e-6);

  // Smoothing at 10 kHz comes last.
  std::vector<float> smoothed = chain;
  APP::smoothHighFrequencies(smoothed, 24000, 10000);
  std::vector<float> all = x;
  APP::applyTtsPostProcessing(all, 24000, -3, true);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(all[i], smoothed[i]) << i;
}

TEST(AudioPostProcessorTest, ShortBuffersAndNeutralSettings) {
  // One sample: untouched by every filter.
  for (auto run : {+[](std::vector<float>& b) { APP::removeRumble(b, 24000, 80); },
                   +[](std::vector<float>& b) { APP::smoothHighFrequencies(b, 24000, 10000); },
                   +[](std::vector<float>& b) { APP::deEss(b, 24000, 6000, -3); }}) {
    std::vector<float> one = {0.5f};
    run(one);
    EXPECT_EQ(one, std::vector<float>{0.5f});
  }
  // Two samples: the first-order filters act, the shelf does not.
  std::vector<float> two = {0.5f, 1.0f};
  APP::deEss(two, 24000, 6000, -3);
  EXPECT_EQ(two, (std::vector<float>{0.5f, 1.0f}));
  APP::removeRumble(two, 24000, 80);
  EXPECT_NE(two[1], 1.0f);
  std::vector<float> lowPassed = {0.0f, 1.0f};
  APP::smoothHighFrequencies(lowPassed, 24000, 10000);
  EXPECT_GT(lowPassed[1], 0.0f);
  EXPECT_LT(lowPassed[1], 1.0f);

  // A constant buffer keeps its first sample; the rest is exactly zero.
  std::vector<float> constant(50, 0.3f);
  APP::removeRumble(constant, 24000, 80);
  // The filter's previous output starts at 0, not at the kept first sample: a * (0 + 0.3 - 0.3) =
  // 0. Starting from 0.3 would give about 0.294 and a slow decay.
  EXPECT_EQ(constant[0], 0.3f);
  for (size_t i = 1; i < constant.size(); ++i) EXPECT_EQ(constant[i], 0.0f) << i;

  // 0 dB is a flat shelf.
  std::vector<float> noise(200);
  // The sines lie near 1.4 kHz and 11 kHz, one on each side of the 6 kHz corner, so a shelf that
  // was not flat would show.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = std::sin(0.37f * i) + 0.2f * std::sin(2.9f * i);
  std::vector<float> flat = noise;
  APP::deEss(flat, 24000, 6000, 0);
  for (size_t i = 0; i < noise.size(); ++i) EXPECT_NEAR(flat[i], noise[i], 1e-5) << i;
  // A NaN amount skips the shelf like 0.
  std::vector<float> viaNaN = noise, viaZero = noise;
  APP::applyTtsPostProcessing(viaNaN, 24000, std::nanf(""), false);
  APP::applyTtsPostProcessing(viaZero, 24000, 0, false);
  EXPECT_EQ(viaNaN, viaZero);
}

TEST(AudioPostProcessorTest, ShelfLowersHighBandOnly) {
  auto rms = [](const std::vector<float>& v, size_t from) {
    double s = 0;
    for (size_t i = from; i < v.size(); ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(v.size() - from));
  };
  auto tone = [](float hz) {
    std::vector<float> v(4800);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(6.2831855f * hz * i / 24000.0f);
    return v;
  };
  auto low = tone(500), high = tone(10000);
  // Skipping 480 samples (20 ms) keeps the filter's settling out of the measurement. The other
  // 4,320 hold whole periods of both tones, 90 and 1,800.
  const double lowBefore = rms(low, 480), highBefore = rms(high, 480);
  APP::deEss(low, 24000, 6000, -3);
  APP::deEss(high, 24000, 6000, -3);
  EXPECT_NEAR(rms(low, 480) / lowBefore, 1.0, 0.03);
  EXPECT_NEAR(20 * std::log10(rms(high, 480) / highBefore), -3.0, 0.5);
}

}  // namespace
}  // namespace vornic
