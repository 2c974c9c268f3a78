#pragma once
// The 128-bin log-mel front end of the decoder-only recogniser: 25 ms periodic-Hann frames
// every 10 ms from the first sample (no centring), power spectrum through explicit DFT
// matrices, HTK mel filterbank with area normalisation, log10, an 8-decade floor below the
// recording's maximum, then (x + 4) / 4.
#include <span>
#include <vector>

namespace vornic {

class WhisperMelSpectrogram {
 public:
  static constexpr int nFFT = 400;
  static constexpr int hopLength = 160;
  static constexpr int nMels = 128;
  static constexpr int sampleRate = 16000;
  static constexpr int nFreqs = nFFT / 2 + 1;

  WhisperMelSpectrogram();

  // 128 rows (mel bin 0 first) of floor(samples / 160) values each; no rows at all for fewer
  // than 160 samples. Not safe to call from two threads at once (shared scratch buffers).
  std::vector<std::vector<float>> compute(std::span<const float> audio);

  const std::vector<float>& hannWindow() const { return hannWindow_; }
  // 128 rows of 201 frequency weights.
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

 private:
  static std::vector<float> createPeriodicHannWindow(int length);
  static std::vector<float> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax);

  // Frames are transformed a block at a time, so the matrix products run as matrix-matrix
  // products over preallocated scratch.
  static constexpr int kBlockFrames = 256;

  std::vector<float> hannWindow_;
  std::vector<float> melFilterbankFlat_;
  // 402 rows of 400: the 201 cosine rows, then the 201 sine rows.
  std::vector<float> dft_;
  std::vector<float> windowedFrames_;  // kBlockFrames x 400
  std::vector<float> spectrum_;        // kBlockFrames x 402
  std::vector<float> powerSpec_;       // kBlockFrames x 201
  std::vector<float> melFrames_;       // kBlockFrames x 128
};

}  // namespace vornic
