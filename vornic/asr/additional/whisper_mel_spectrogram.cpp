/*
 * Computes a normalised log-mel spectrogram, returned as one row per mel band with one value per
 * frame. The constructor prepares window, Fourier matrix and filterbank once; each call then takes
 * the audio in blocks of frames through windowing, a matrix product for the spectrum, power, and a
 * second product for the mel bands. Normalisation needs the maximum of the whole recording and so
 * follows the last block. The work buffers are members overwritten by each call, so calls on one
 * object must not overlap.
 */
#include "vornic/asr/additional/whisper_mel_spectrogram.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vornic {

namespace {

// The products are small: BLAS worker threads cost more than they save, and on a busy machine
// far more. The setting belongs to the calling thread only.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }
  // Runs on every way out of the scope, so the caller's thread setting comes back after an
  // exception too.
  ~SingleThreadedBlas() { omp_set_num_threads(previous_); }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  int previous_;
};

}  // namespace

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(createPeriodicHannWindow(nFFT)),
      melFilterbankFlat_(createMelFilterbank(nFFT, nMels, sampleRate, 0.0f, 8000.0f)),
      dft_(static_cast<std::size_t>(2 * nFreqs) * nFFT),
      windowedFrames_(static_cast<std::size_t>(kBlockFrames) * nFFT),
      spectrum_(static_cast<std::size_t>(kBlockFrames) * 2 * nFreqs),
      powerSpec_(static_cast<std::size_t>(kBlockFrames) * nFreqs),
      melFrames_(static_cast<std::size_t>(kBlockFrames) * nMels) {
  // The matrix holds nFreqs cosine rows followed by nFreqs sine rows. The step is -2π/400, so k =
  // 1 and j = 100 give an angle of about -1.5708: cosine 0, sine -1.
  for (int k = 0; k < nFreqs; ++k) {
    const float step = static_cast<float>(k) * -0.015707964f;
    for (int j = 0; j < nFFT; ++j) {
      const float angle = step * static_cast<float>(j);
      dft_[static_cast<std::size_t>(k) * nFFT + j] = std::cos(angle);
      dft_[static_cast<std::size_t>(nFreqs + k) * nFFT + j] = std::sin(angle);
    }
  }
}

// Dividing by `length` and not by length - 1 makes the window periodic. For 400 points it is 0 at
// index 0 and 1 at index 200, and the next zero would fall at index 400, just outside.
std::vector<float> WhisperMelSpectrogram::createPeriodicHannWindow(int length) {
  std::vector<float> w(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i)
    w[i] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / static_cast<float>(length)));
  return w;
}

std::vector<float> WhisperMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                              float fMax) {
  const int bins = nFFT / 2 + 1;
  std::vector<float> f(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k) f[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
  const float melMin = 2595.0f * std::log10(1.0f + fMin / 700.0f);
  const float melMax = 2595.0f * std::log10(1.0f + fMax / 700.0f);
  // Filter m rises from hz[m] to a peak at hz[m + 1] and falls to hz[m + 2], so nMels filters need
  // nMels + 2 points, evenly spaced in mel.
  std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
  for (int i = 0; i < nMels + 2; ++i) {
    const float mel = melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1);
    hz[i] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
  }
  std::vector<float> d(static_cast<std::size_t>(nMels + 1));
  for (int i = 0; i < nMels + 1; ++i) d[i] = hz[i + 1] - hz[i];
  std::vector<float> bank(static_cast<std::size_t>(nMels) * bins);
  for (int m = 0; m < nMels; ++m) {
    // Gives each triangle an area of 1 whatever its width, so wide high bands do not outweigh
    // narrow low ones.
    const float norm = 2.0f / (hz[m + 2] - hz[m]);
    for (int k = 0; k < bins; ++k) {
      // With points at 100, 150 and 200 Hz, a bin at 125 Hz has lower 0.5 and upper 1.5; the
      // smaller, times the norm 0.02, gives 0.01. Outside the triangle one slope is negative and
      // the weight becomes 0.
      const float lower = (f[k] - hz[m]) / d[m];
      const float upper = (hz[m + 2] - f[k]) / d[m + 1];
      bank[static_cast<std::size_t>(m) * bins + k] = std::max(0.0f, std::min(lower, upper)) * norm;
    }
  }
  return bank;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> audio) {
  const std::size_t n = audio.size();
  if (n < static_cast<std::size_t>(hopLength)) return {};
  // Rounding down means each frame starts at least one hop before the end, so `n - start` below
  // cannot wrap around.
  const std::size_t frames = n / hopLength;
  std::vector<std::vector<float>> rows(nMels, std::vector<float>(frames));

  constexpr float kFloor = 1e-10f;
  constexpr float kCeiling = std::numeric_limits<float>::max();
  float maximum = -std::numeric_limits<float>::infinity();
  SingleThreadedBlas singleThreaded;

  // The last block may be shorter; the products then cover `count` rows, and what older blocks
  // left in the rest is not read.
  for (std::size_t first = 0; first < frames; first += kBlockFrames) {
    const int count = static_cast<int>(std::min<std::size_t>(kBlockFrames, frames - first));
    for (int b = 0; b < count; ++b) {
      const std::size_t start = (first + b) * hopLength;
      float* out = windowedFrames_.data() + static_cast<std::size_t>(b) * nFFT;
      // Frames that run past the end see zeros.
      const std::size_t available = std::min<std::size_t>(nFFT, n - start);
      for (std::size_t i = 0; i < available; ++i) out[i] = audio[start + i] * hannWindow_[i];
      // The buffer still holds an earlier block or call, so the tail has to be cleared explicitly.
      std::fill(out + available, out + nFFT, 0.0f);
    }
    // spectrum[b][r] = sum_j frame[b][j] * dft[r][j]: real parts in r < 201, imaginary after.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, 2 * nFreqs, nFFT, 1.0f, windowedFrames_.data(),
                nFFT, dft_.data(), nFFT, 0.0f, spectrum_.data(), 2 * nFreqs);
    for (int b = 0; b < count; ++b) {
      const float* re = spectrum_.data() + static_cast<std::size_t>(b) * 2 * nFreqs;
      const float* im = re + nFreqs;
      float* power = powerSpec_.data() + static_cast<std::size_t>(b) * nFreqs;
      for (int k = 0; k < nFreqs; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    }
    // mel[b][m] is the sum over k of power[b][k] * bank[m][k], which is why the filterbank is
    // passed transposed.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, nMels, nFreqs, 1.0f, powerSpec_.data(), nFreqs,
                melFilterbankFlat_.data(), nFreqs, 0.0f, melFrames_.data(), nMels);
    for (int b = 0; b < count; ++b) {
      const float* mel = melFrames_.data() + static_cast<std::size_t>(b) * nMels;
      for (int m = 0; m < nMels; ++m) {
        // The lower limit keeps silence away from log10(0): a band without energy becomes -10. The
        // upper one keeps an overflowed, infinite power finite.
        const float value = std::log10(std::clamp(mel[m], kFloor, kCeiling));
        rows[m][first + b] = value;
        maximum = std::max(maximum, value);
      }
    }
  }

  // Limits the range to 8 decades below the loudest value, so the results span at most 2. A
  // maximum of 0 gives -1 to 1; in pure silence the maximum is -10 and every value becomes -1.5.
  const float floor = maximum - 8.0f;
  for (auto& row : rows)
    for (float& x : row) x = (std::clamp(x, floor, kCeiling) + 4.0f) / 4.0f;
  return rows;
}

}  // namespace vornic
