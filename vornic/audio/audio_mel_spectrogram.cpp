// DESIGN: FFT library. The real forward transform comes from FFTW3 (single precision), planned
// once per object with FFTW_MEASURE. Chosen by bench/audio/fft_choice_bench on the 8-core
// x86_64 development machine, one real transform per call:
//   length 512: FFTW measured 317 ns, FFTW estimated 678 ns, KissFFT 1724 ns
//   length 400: FFTW measured 312 ns, FFTW estimated 520 ns, KissFFT 1453 ns
// FFTW's output is unscaled, which is what the power spectrum below expects.
#include "vornic/audio/audio_mel_spectrogram.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vornic {

namespace {

// FFTW's planner is not thread-safe; execution with new arrays is.
std::mutex& plannerMutex() {
  // One mutex serves every AudioMelSpectrogram, because FFTW's planner state is global to the
  // process and not held per plan.
  static std::mutex mutex;
  return mutex;
}

// Memory from FFTW's allocators must go back through fftwf_free, not delete or free.
struct FloatDeleter {
  void operator()(float* p) const { fftwf_free(p); }
};
struct ComplexDeleter {
  void operator()(fftwf_complex* p) const { fftwf_free(p); }
};
using RealArray = std::unique_ptr<float, FloatDeleter>;
using ComplexArray = std::unique_ptr<fftwf_complex, ComplexDeleter>;

// FFTW's allocator gives the alignment its SIMD code wants. The plan is later executed on arrays
// other than those it was made with, which FFTW permits only when their alignment matches, so a
// plain vector would not do here.
RealArray allocReal(int n) {
  float* p = fftwf_alloc_real(static_cast<std::size_t>(n));
  if (!p) throw std::bad_alloc();
  std::fill(p, p + n, 0.0f);
  return RealArray(p);
}
ComplexArray allocComplex(int n) {
  fftwf_complex* p = fftwf_alloc_complex(static_cast<std::size_t>(n));
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, sizeof(fftwf_complex) * static_cast<std::size_t>(n));
  return ComplexArray(p);
}

constexpr float kTwoPi = 6.283185f;

// The scale is linear below 1000 Hz and logarithmic from there on. 500 Hz gives 7.5 mels and 2000
// Hz gives about 15 + 0.693 / 0.06875 = 25.08.
float hzToMel(float hz) {
  if (hz < 1000.0f) return hz / 66.666664f;
  return 15.000001f + std::log(hz / 1000.0f) / 0.068751775f;
}
// Inverse of hzToMel. The constants and the break at 15.000001 mels, which is 1000 Hz, must stay
// the same in both, or the filter edges shift.
float melToHz(float mel) {
  if (mel < 15.000001f) return mel * 66.666664f;
  return 1000.0f * std::exp((mel - 15.000001f) * 0.068751775f);
}

}  // namespace

// Owns the FFTW plan. Destroying a plan touches planner state, so it takes the same mutex as
// planning; the plan stays null when planning failed.
struct AudioMelSpectrogram::Transform {
  fftwf_plan plan = nullptr;
  ~Transform() {
    if (plan) {
      std::lock_guard lock(plannerMutex());
      fftwf_destroy_plan(plan);
    }
  }
};

// Working memory for one computation at a time. A real transform of length nFFT yields nFFT / 2 +
// 1 bins, which sizes spectrum and power. The vector padded stays empty until computeFlat or
// computeFlatTransposed fills it.
struct AudioMelSpectrogram::Scratch {
  RealArray frame;
  ComplexArray spectrum;
  std::vector<float> power;
  std::vector<float> padded;
  Scratch(int nFFT) : frame(allocReal(nFFT)), spectrum(allocComplex(nFFT / 2 + 1)), power(static_cast<std::size_t>(nFFT / 2 + 1)) {}
};

// Validates the sizes, then builds the window, the filterbank and the FFT plan that later calls
// reuse. The upper filter limit is half the sample rate, and a padTo below 2 becomes 1, which
// turns off the rounding of frame counts.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo < 2 ? 1 : padTo),
      windowPeriodic_(windowPeriodic) {
  auto require = [](bool ok, const char* field) {
    if (!ok) throw std::invalid_argument(std::string("AudioMelSpectrogram: invalid ") + field);
  };
  require(sampleRate > 0, "sampleRate");
  require(nMels > 0, "nMels");
  require(nFFT >= 2, "nFFT");
  require(hopLength > 0, "hopLength");
  // The window has to fit inside the transform, since computeFrames centres it there and a longer
  // one would give a negative offset.
  require(winLength > 0 && winLength <= nFFT, "winLength");

  hannWindow_ = createHannWindow(winLength, windowPeriodic);
  melFilterbank_ = createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);
  const int bins = nFFT / 2 + 1;
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * bins);
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    // For each filter, only the span between its first and last non-zero weight is recorded, so
    // logMel can skip the rest. A filter without any weight gets first = bins and length 0, and
    // its energy is then 0.
    int first = 0;
    while (first < bins && row[first] == 0.0f) ++first;
    int last = bins;
    while (last > first && row[last - 1] == 0.0f) --last;
    bandFirst_.push_back(first);
    bandLength_.push_back(last - first);
  }

  scratch_ = std::make_unique<Scratch>(nFFT);
  transform_ = std::make_unique<Transform>();
  {
    std::lock_guard lock(plannerMutex());
    // Planning may write the arrays; they are scratch and are rewritten before every use.
    transform_->plan = fftwf_plan_dft_r2c_1d(nFFT, scratch_->frame.get(), scratch_->spectrum.get(), FFTW_MEASURE);
  }
  // Thrown after the lock is released. The Transform destructor skips the null plan.
  if (!transform_->plan) throw std::runtime_error("AudioMelSpectrogram: cannot plan a transform of length " + std::to_string(nFFT));
  std::fill(scratch_->frame.get(), scratch_->frame.get() + nFFT, 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

// The periodic form divides by length, the symmetric one by length - 1. For length 4 they give 0,
// 0.5, 1, 0.5 and 0, 0.75, 0.75, 0. A negative length gives an empty window.
std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
  std::vector<float> w(static_cast<std::size_t>(std::max(length, 0)));
  const float denominator = static_cast<float>(periodic ? length : length - 1);
  for (int n = 0; n < length; ++n) {
    // A symmetric window of length 1 divides by 0; it is the single value 1 there.
    w[n] = denominator > 0 ? 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(n) / denominator)) : 1.0f;
  }
  return w;
}

// Builds one row of bin weights per triangular filter. The nMels + 2 edges are evenly spaced in
// mels, and filter i rises from edge i to edge i + 1 and falls to edge i + 2, so neighbouring
// filters overlap.
std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
  const int bins = nFFT / 2 + 1;
  const float melMin = hzToMel(fMin);
  const float melMax = hzToMel(fMax);
  std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
  for (int i = 0; i < nMels + 2; ++i) {
    edges[i] = melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
  }
  std::vector<float> freqs(static_cast<std::size_t>(bins));
  // Centre frequency of each bin in Hz. At 16000 Hz with nFFT 512, bin 1 is 31.25 Hz and bin 256
  // is 8000 Hz.
  for (int k = 0; k < bins; ++k) freqs[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);

  std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (int i = 0; i < nMels; ++i) {
    const float left = edges[i], centre = edges[i + 1], right = edges[i + 2];
    // A triangle of this height over its base has area 1 in Hz, so wide high-frequency filters do
    // not outweigh narrow low ones.
    const float scale = 2.0f / (right - left);
    for (int k = 0; k < bins; ++k) {
      const float f = freqs[k];
      // A bin exactly at the centre falls to the second branch, where its weight is the full
      // scale. A filter narrower than the bin spacing may catch no bin and stay all zero.
      if (left <= f && f < centre) {
        bank[i][k] = scale * (f - left) / (centre - left);
      } else if (centre <= f && f <= right) {
        bank[i][k] = scale * (right - f) / (right - centre);
      }
    }
  }
  return bank;
}

// Turns the windowed samples in scratch.frame into nMels_ log energies, written bandStride floats
// apart. The caller must have filled all nFFT_ samples of the frame, zeros included. It writes
// only to scratch and out, which lets compute run it on a scratch of its own.
void AudioMelSpectrogram::logMel(Scratch& scratch, float* out, std::size_t bandStride) const {
  fftwf_execute_dft_r2c(transform_->plan, scratch.frame.get(), scratch.spectrum.get());
  const int bins = nFFT_ / 2 + 1;
  const fftwf_complex* spectrum = scratch.spectrum.get();
  float* power = scratch.power.data();
  for (int k = 0; k < bins; ++k) power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
  for (int m = 0; m < nMels_; ++m) {
    // Weights and power are both advanced to the filter's first non-zero bin, so they stay aligned
    // in the loop below.
    const float* weights = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * bins + bandFirst_[m];
    const float* p = power + bandFirst_[m];
    float energy = 0.0f;
    for (int k = 0; k < bandLength_[m]; ++k) energy += weights[k] * p[k];
    // Both modes keep a silent band away from log(0) when the floor is positive. If energy equals
    // the floor, additive mode gives log(2 * floor) and the other gives log(floor).
    const float value = logFloorMode_ == LogFloorMode::additive ? energy + logFloor_ : std::max(energy, logFloor_);
    out[static_cast<std::size_t>(m) * bandStride] = std::log(value);
  }
}

// Windows and transforms melLength frames. The strides choose the layout: computeFlat passes 1 and
// the frame count to keep each band contiguous, while computeFlatTransposed passes nMels_ and 1 to
// keep each frame contiguous.
void AudioMelSpectrogram::computeFrames(const std::vector<float>& padded, int melLength, float* out,
                                        std::size_t frameStride, std::size_t bandStride, Scratch& scratch) const {
  const auto L = static_cast<std::int64_t>(padded.size());
  // Offset that centres the window in the transform, 56 for nFFT 512 and winLength 400. It is
  // applied to both the read and the write position.
  const int A = (nFFT_ - winLength_) / 2;
  float* frame = scratch.frame.get();
  for (int t = 0; t < melLength; ++t) {
    std::fill(frame, frame + nFFT_, 0.0f);
    const std::int64_t B = static_cast<std::int64_t>(t) * hopLength_ + A;
    // Near the end fewer than winLength_ samples may remain, and the rest of the frame keeps its
    // zeros. Past the end C is zero or negative, the loop does not run, and every band comes out
    // at the log floor.
    const std::int64_t C = std::min<std::int64_t>(L - B, winLength_);
    for (std::int64_t j = 0; j < C; ++j) frame[A + j] = padded[static_cast<std::size_t>(B + j)] * hannWindow_[static_cast<std::size_t>(j)];
    logMel(scratch, out + static_cast<std::size_t>(t) * frameStride, bandStride);
  }
}

// Pads half a transform of zeros on both sides and returns the bands one after another. With 16000
// samples, nFFT 512, winLength 400 and hop 160, L is 16512 and there are 16112 / 160 + 1 = 101
// frames.
AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
  const auto count = static_cast<std::int64_t>(audio.size());
  const std::int64_t half = nFFT_ / 2;
  const std::int64_t L = count + 2 * half;
  const std::int64_t melLength64 = (L - winLength_) / hopLength_ + 1;
  // Empty input yields one zeroed frame with a reported length of 0, so the data is never an empty
  // vector.
  if (melLength64 <= 0 || audio.empty()) return Result{std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
  const int melLength = static_cast<int>(melLength64);
  // Rounds up to a multiple of padTo_: 101 frames with padTo 16 become 112. The 11 added frames
  // hold 0, not the log floor.
  const int numFrames = ((melLength - 1) / padTo_ + 1) * padTo_;

  // The scratch belongs to the object, so calls to computeFlat and computeFlatTransposed on one
  // object must not overlap.
  Scratch& scratch = *scratch_;
  scratch.padded.assign(static_cast<std::size_t>(L), 0.0f);
  float* p = scratch.padded.data() + half;
  // The first sample has no predecessor in this span, so the caller supplies the last sample of
  // the previous chunk to keep the filter continuous. With preemph 0.97, a sample of 0.5 after
  // another 0.5 becomes 0.015.
  p[0] = audio[0] - preemph_ * lastAudioSample;
  for (std::int64_t n = 1; n < count; ++n) p[n] = audio[n] - preemph_ * audio[n - 1];

  Result result{std::vector<float>(static_cast<std::size_t>(numFrames) * nMels_, 0.0f), melLength, numFrames};
  // Band m of frame t lands at m * numFrames + t.
  computeFrames(scratch.padded, melLength, result.mel.data(), 1, static_cast<std::size_t>(numFrames), scratch);
  return result;
}

// Like computeFlat, but frame by frame, with padding optional and the frame count open to
// override.
AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                       float lastAudioSample, PaddingMode paddingMode,
                                                                       std::optional<int> expectedFrameCount) {
  const auto count = static_cast<std::int64_t>(audio.size());
  std::int64_t computed = 0;
  if (paddingMode == PaddingMode::center) {
    computed = (count + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
  } else {
    computed = std::max<std::int64_t>(0, (count - nFFT_) / hopLength_ + 1);
  }
  // An expected count replaces the computed one even if the audio is too short for it;
  // computeFrames then fills the surplus frames with floor values. A count below 1 gives the same
  // placeholder result as empty audio.
  const std::int64_t melLength64 = expectedFrameCount ? *expectedFrameCount : computed;
  if (melLength64 < 1 || audio.empty()) return Result{std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
  const int melLength = static_cast<int>(melLength64);
  const int numFrames = ((melLength + padTo_ - 1) / padTo_) * padTo_;

  const std::int64_t P = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
  const std::int64_t L = count + 2 * P;
  Scratch& scratch = *scratch_;
  scratch.padded.assign(static_cast<std::size_t>(L), 0.0f);
  float* p = scratch.padded.data() + P;
  // With no pre-emphasis the samples are copied unchanged and lastAudioSample has no effect.
  if (preemph_ != 0.0f) {
    p[0] = audio[0] - preemph_ * lastAudioSample;
    for (std::int64_t n = 1; n < count; ++n) p[n] = audio[n] - preemph_ * audio[n - 1];
  } else {
    std::copy(audio.begin(), audio.end(), p);
  }

  Result result{std::vector<float>(static_cast<std::size_t>(numFrames) * nMels_, 0.0f), melLength, numFrames};
  // Band m of frame t lands at t * nMels_ + m.
  computeFrames(scratch.padded, melLength, result.mel.data(), static_cast<std::size_t>(nMels_), 1, scratch);
  return result;
}

// Works without padding or pre-emphasis and puts the window at the start of the transform, not in
// its centre, so its frames differ from those of the flat methods. The result is indexed as
// [0][band][frame]; when no frame fits, the outer vector is empty.
std::pair<std::vector<std::vector<std::vector<float>>>, int> AudioMelSpectrogram::compute(std::span<const float> audio) const {
  const auto count = static_cast<std::int64_t>(audio.size());
  const std::int64_t melLength64 = (count - winLength_) / hopLength_ + 1;
  if (melLength64 <= 0) return {{}, 0};
  const int melLength = static_cast<int>(melLength64);
  // A scratch per call leaves scratch_ untouched, which is what allows this method to be const.
  Scratch scratch(nFFT_);
  std::vector<float> frameMajor(static_cast<std::size_t>(melLength) * nMels_);
  float* frame = scratch.frame.get();
  for (int t = 0; t < melLength; ++t) {
    std::fill(frame, frame + nFFT_, 0.0f);
    const std::int64_t start = static_cast<std::int64_t>(t) * hopLength_;
    // The division above truncates toward zero, so audio less than one hop shorter than the window
    // still gives one frame. The bound on start + j stops at the last sample there, and the tail
    // stays zero.
    for (int j = 0; j < winLength_ && start + j < count; ++j) frame[j] = audio[static_cast<std::size_t>(start + j)] * hannWindow_[j];
    logMel(scratch, frameMajor.data() + static_cast<std::size_t>(t) * nMels_, 1);
  }
  // logMel wrote the values frame by frame; they are regrouped here into one row per band.
  std::vector<std::vector<float>> rows(static_cast<std::size_t>(nMels_), std::vector<float>(static_cast<std::size_t>(melLength)));
  for (int t = 0; t < melLength; ++t) {
    for (int m = 0; m < nMels_; ++m) rows[m][t] = frameMajor[static_cast<std::size_t>(t) * nMels_ + m];
  }
  return {{std::move(rows)}, melLength};
}

}  // namespace vornic
