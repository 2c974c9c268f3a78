#pragma once
// LS-EEND model frames from mono audio: base-10 log-mel analysis frames centred by the running
// mean of all frames so far, spliced with their neighbours and taken at every subsampling-th
// frame. The offline and the streaming extractor give the same rows for the same audio.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vornic/audio/audio_mel_spectrogram.h"
#include "vornic/diarizer/lseend/lseend_types.h"

namespace vornic {

struct LSEENDFeatureConfig {
  int sampleRate = 0;
  int winLength = 0;
  int hopLength = 0;
  int nFFT = 0;
  int nMels = 0;
  int contextRecp = 0;
  int subsampling = 0;
  int inputDim = 0;

  // From the metadata's resolved settings; validates its feature settings first
  // (invalidMetadata).
  explicit LSEENDFeatureConfig(const LSEENDModelMetadata& metadata);
  // Audio samples per model frame.
  int64_t stableBlockSize() const { return static_cast<int64_t>(hopLength) * subsampling; }
  // The front end these settings call for: periodic Hann window, no pre-emphasis, natural
  // log clamped at 1e-10.
  std::unique_ptr<AudioMelSpectrogram> makeSpectrogram() const;

  bool operator==(const LSEENDFeatureConfig&) const = default;
};

// ln-mel to base-10 log, centred on the mean of every frame up to and including itself.
class LSEENDCumulativeNormalizer {
 public:
  explicit LSEENDCumulativeNormalizer(int nMels) : sums_(static_cast<size_t>(nMels), 0.0) {}
  // Normalises `frames` frames of nMels ln-mel values in place; the first is absolute frame
  // `firstFrame` (frames must come in order, each once).
  void normalize(float* values, int64_t frames, int64_t firstFrame);

 private:
  std::vector<double> sums_;
};

class LSEENDOfflineFeatureExtractor {
 public:
  // Without a spectrogram the extractor builds its own; a given one must outlive it.
  explicit LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata,
                                         std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);
  const LSEENDFeatureConfig& config() const { return config_; }
  // Model frames of the whole signal's complete blocks; inputDim columns.
  LSEENDMatrix extractFeatures(std::span<const float> audio);

 private:
  LSEENDFeatureConfig config_;
  std::shared_ptr<AudioMelSpectrogram> spectrogram_;
};

class LSEENDStreamingFeatureExtractor {
 public:
  explicit LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                           std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);
  const LSEENDFeatureConfig& config() const { return config_; }
  // The model frames this piece completes (possibly none).
  LSEENDMatrix pushAudio(std::span<const float> samples);
  // The remaining model frames of the audio's complete blocks.
  LSEENDMatrix finalize();

  int64_t totalSamples() const { return totalSamples_; }
  int64_t analysisFramesComputed() const { return nextSTFTFrame_; }
  int64_t modelFramesEmitted() const { return nextModelFrame_; }

 private:
  void appendAnalysisFrames(int64_t start, int64_t target, int64_t effectiveTotal, bool rightZeros);
  void splice(int64_t modelFrame, int64_t lastUsableFrame, std::vector<float>& out) const;
  void dropConsumedFrames();

  LSEENDFeatureConfig config_;
  std::shared_ptr<AudioMelSpectrogram> spectrogram_;
  LSEENDCumulativeNormalizer normalizer_;
  std::vector<float> audioBuffer_;
  int64_t audioStartSample_ = 0;
  int64_t totalSamples_ = 0;
  int64_t nextSTFTFrame_ = 0;
  int64_t nextModelFrame_ = 0;
  int64_t baseFeatureStart_ = 0;
  std::vector<float> baseFeatureBuffer_;
  int64_t baseFeatureRows_ = 0;
  std::vector<float> segment_;
};

}  // namespace vornic
