#pragma once
// Log-mel features of mono float audio for models that take mel frames instead of samples:
// Hann window, unscaled real FFT, Slaney mel bank with Slaney area normalisation, natural log
// with an additive or clamping floor, optional pre-emphasis carried across calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vornic {

class AudioMelSpectrogram {
 public:
  enum class PaddingMode { center, prePadded };
  enum class LogFloorMode { additive, clamped };

  struct Result {
    std::vector<float> mel;  // numFrames * nMels values in the layout of the call
    int melLength = 0;       // frames computed from the audio
    int numFrames = 1;       // melLength rounded up to a multiple of padTo (frames past melLength are 0)
  };

  // Defaults are the streaming recogniser's front end. Throws std::invalid_argument naming the
  // field for a configuration no transform can be built for (non-positive sizes or rate, a
  // window longer than the transform).
  explicit AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512, int hopLength = 160,
                               int winLength = 400, float preemph = 0.97f, int padTo = 1,
                               float logFloor = 5.9604645e-8f, LogFloorMode logFloorMode = LogFloorMode::additive,
                               bool windowPeriodic = false);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  // Mel-major (band m of frame t at m * numFrames + t), centre padding. lastAudioSample is the
  // last sample of the previous call (0 for the first), for continuous pre-emphasis.
  // computeFlat and computeFlatTransposed reuse scratch buffers: one caller at a time.
  Result computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f);
  // Frame-major (band m of frame t at t * nMels + m). expectedFrameCount overrides the frame
  // count computed from the audio; frames past the signal give log(floor).
  Result computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f,
                               PaddingMode paddingMode = PaddingMode::center,
                               std::optional<int> expectedFrameCount = std::nullopt);
  // Unpadded, without pre-emphasis: one outer element holding nMels rows of melLength values.
  // Uses its own buffers, so it may run beside the flat forms.
  std::pair<std::vector<std::vector<std::vector<float>>>, int> compute(std::span<const float> audio) const;

  std::vector<std::vector<float>> getFilterbank() const { return melFilterbank_; }
  std::vector<float> getHannWindow() const { return hannWindow_; }

  int sampleRate() const { return sampleRate_; }
  int nFFT() const { return nFFT_; }
  int hopLength() const { return hopLength_; }
  int winLength() const { return winLength_; }
  int nMels() const { return nMels_; }
  int padTo() const { return padTo_; }
  float fMin() const { return fMin_; }
  float fMax() const { return fMax_; }
  float preemph() const { return preemph_; }
  float logFloor() const { return logFloor_; }
  LogFloorMode logFloorMode() const { return logFloorMode_; }
  bool windowPeriodic() const { return windowPeriodic_; }

  static std::vector<float> createHannWindow(int length, bool periodic);
  static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax);

 private:
  struct Transform;
  struct Scratch;

  // Windowed frames of a padded signal into `out` at out[t * frameStride + m * bandStride].
  void computeFrames(const std::vector<float>& padded, int melLength, float* out, std::size_t frameStride,
                     std::size_t bandStride, Scratch& scratch) const;
  // Power spectrum of scratch.frame into scratch.power, then log-mel energies into bands.
  void logMel(Scratch& scratch, float* out, std::size_t bandStride) const;

  int sampleRate_;
  int nFFT_;
  int hopLength_;
  int winLength_;
  float fMin_ = 0.0f;
  float fMax_;
  float preemph_;
  float logFloor_;
  LogFloorMode logFloorMode_;
  float padValue_ = 0.0f;
  int nMels_;
  int padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;
  // Non-zero span of each filter, so a frame costs about 2 x (nFFT/2 + 1) multiply-adds
  // instead of a dense nMels x (nFFT/2 + 1) product.
  std::vector<int> bandFirst_;
  std::vector<int> bandLength_;
  std::unique_ptr<Transform> transform_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace vornic
