/*
 * Turns audio samples into the model's input rows: log-mel frames, reduced by a running mean per
 * band, then stacked with their neighbours and thinned out by the subsampling factor. The offline
 * extractor does this in one pass over a whole recording. The streaming one carries audio, mel
 * frames and band sums from one pushAudio() to the next, emits a row once its right-hand context
 * has arrived, and leaves the remaining rows to finalize(). Positions are absolute sample and
 * frame numbers since the stream began, and each buffer records the number of its first element.
 */
#include "vornic/diarizer/lseend/lseend_features.h"

#include <algorithm>

#include <fmt/format.h>

namespace vornic {

namespace {

// The single-precision value nearest to log10(e).
constexpr float kLog10E = 0.4342945f;
constexpr float kLogFloor = 1e-10f;

// A given spectrogram is used as it is, without comparison to the config. It must therefore
// produce nMels bands at the same hop and FFT size, because the extractors index its output with
// the config's numbers.
std::shared_ptr<AudioMelSpectrogram> frontEnd(const LSEENDFeatureConfig& config,
                                              std::shared_ptr<AudioMelSpectrogram> given) {
  if (given) return given;
  return config.makeSpectrogram();
}

}  // namespace

LSEENDFeatureConfig::LSEENDFeatureConfig(const LSEENDModelMetadata& m) {
  // frame_hz is the engine's: the extractor reads it only to resolve a missing subsampling.
  m.validateFeatureSettings();
  // Read only after the metadata check: the values are narrowed to int here, and hopLength and
  // subsampling later serve as divisors.
  sampleRate = static_cast<int>(m.resolvedSampleRate());
  winLength = static_cast<int>(m.resolvedWinLength());
  hopLength = static_cast<int>(m.resolvedHopLength());
  nFFT = static_cast<int>(m.resolvedFFTSize());
  nMels = static_cast<int>(m.resolvedMelCount());
  contextRecp = static_cast<int>(m.resolvedContextRecp());
  subsampling = static_cast<int>(m.resolvedSubsampling());
  // Must hold 2 * contextRecp + 1 blocks of nMels values, since the extractors write that many
  // into each row; 23 bands with contextRecp 7 need 345.
  inputDim = static_cast<int>(m.inputDim);
}

std::unique_ptr<AudioMelSpectrogram> LSEENDFeatureConfig::makeSpectrogram() const {
  return std::make_unique<AudioMelSpectrogram>(sampleRate, nMels, nFFT, hopLength, winLength, 0.0f, 1, kLogFloor,
                                               AudioMelSpectrogram::LogFloorMode::clamped, true);
}

// Scales natural logs to log10 and subtracts the mean of all frames so far, the current one
// included. Log10 values 2, 4, 6 in one band become 0, 1, 2, so the first frame is always zero.
// The sums persist between calls, so frames must arrive once each and in order, with firstFrame
// equal to the number already added.
void LSEENDCumulativeNormalizer::normalize(float* values, int64_t frames, int64_t firstFrame) {
  const size_t bands = sums_.size();
  for (int64_t f = 0; f < frames; ++f) {
    float* row = values + static_cast<size_t>(f) * bands;
    const double count = static_cast<double>(firstFrame + f + 1);
    for (size_t j = 0; j < bands; ++j) {
      const float v = kLog10E * row[j];
      sums_[j] += static_cast<double>(v);
      row[j] = static_cast<float>(static_cast<double>(v) - sums_[j] / count);
    }
  }
}

// --- offline ---

LSEENDOfflineFeatureExtractor::LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                             std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config_(metadata), spectrogram_(frontEnd(config_, std::move(spectrogram))) {}

LSEENDMatrix LSEENDOfflineFeatureExtractor::extractFeatures(std::span<const float> audio) {
  const auto& c = config_;
  const int64_t block = c.stableBlockSize();
  // Samples after the last whole block are ignored. With a block of 800 and a hop of 80, 2,000
  // samples leave 1,600 in use, which gives n = 20, 19 frames and, at subsampling 10, 2 rows.
  const int64_t used = static_cast<int64_t>(audio.size()) / block * block;
  if (used < 1) return LSEENDMatrix::empty(c.inputDim);
  const int64_t n = used / c.hopLength;
  if (n <= 1) return LSEENDMatrix::empty(c.inputDim);
  const int64_t frames = n - 1;
  auto mel = spectrogram_->computeFlatTransposed(audio.first(static_cast<size_t>(used)), 0.0f,
                                                 AudioMelSpectrogram::PaddingMode::center, static_cast<int>(frames));
  LSEENDCumulativeNormalizer normalizer(c.nMels);
  normalizer.normalize(mel.mel.data(), frames, 0);
  const int64_t rows = (frames + c.subsampling - 1) / c.subsampling;
  std::vector<float> out(static_cast<size_t>(rows * c.inputDim), 0.0f);
  for (int64_t m = 0; m < rows; ++m) {
    const int64_t centre = m * c.subsampling;
    float* row = out.data() + static_cast<size_t>(m * c.inputDim);
    // With subsampling 10 and contextRecp 7, row 1 stacks frames 3 to 17. Row 0 would start at
    // frame -7; neighbours outside the recording keep the zeros the row was filled with.
    for (int64_t i = 0; i <= 2 * c.contextRecp; ++i) {
      const int64_t f = centre - c.contextRecp + i;
      if (f < 0 || f >= frames) continue;
      std::copy_n(mel.mel.data() + static_cast<size_t>(f * c.nMels), c.nMels, row + i * c.nMels);
    }
  }
  return LSEENDMatrix::validating(rows, c.inputDim, std::move(out));
}

// --- streaming ---

LSEENDStreamingFeatureExtractor::LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                                 std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config_(metadata), spectrogram_(frontEnd(config_, std::move(spectrogram))), normalizer_(config_.nMels) {}

LSEENDMatrix LSEENDStreamingFeatureExtractor::pushAudio(std::span<const float> samples) {
  const auto& c = config_;
  if (samples.empty()) return LSEENDMatrix::empty(c.inputDim);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  totalSamples_ += static_cast<int64_t>(samples.size());
  const int64_t half = c.nFFT / 2;
  // Counts the frames whose whole window has been received. With nFFT 8 and hop 4, 10 samples give
  // 2 frames: frame 1 ends at sample 8, while frame 2 would need 12.
  const int64_t target = totalSamples_ <= half ? 0 : std::max<int64_t>(0, (totalSamples_ - half) / c.hopLength + 1);
  appendAnalysisFrames(nextSTFTFrame_, target, totalSamples_, false);
  std::vector<float> out;
  int64_t rows = 0;
  // A row waits until its last right-hand neighbour exists: with subsampling 10 and contextRecp 7,
  // row 0 needs frame 7 and row 1 frame 17.
  while (c.subsampling * nextModelFrame_ + c.contextRecp <= nextSTFTFrame_ - 1) {
    splice(nextModelFrame_, nextSTFTFrame_ - 1, out);
    ++rows;
    ++nextModelFrame_;
    dropConsumedFrames();
  }
  return LSEENDMatrix::validating(rows, c.inputDim, std::move(out));
}

// Emits the rows still waiting for context, using the same frame and row counts as the offline
// extractor.
LSEENDMatrix LSEENDStreamingFeatureExtractor::finalize() {
  const auto& c = config_;
  const int64_t block = c.stableBlockSize();
  const int64_t end = totalSamples_ / block * block;
  const int64_t frames = end <= 0 ? 0 : std::max<int64_t>(0, end / c.hopLength - 1);
  appendAnalysisFrames(nextSTFTFrame_, frames, end, true);
  const int64_t modelFrames = (frames + c.subsampling - 1) / c.subsampling;
  std::vector<float> out;
  int64_t rows = 0;
  while (nextModelFrame_ < modelFrames) {
    // The limit makes neighbours from `frames` onward read as zeros, even where pushAudio() had
    // already computed them.
    splice(nextModelFrame_, frames - 1, out);
    ++rows;
    ++nextModelFrame_;
    dropConsumedFrames();
  }
  return LSEENDMatrix::validating(rows, c.inputDim, std::move(out));
}

void LSEENDStreamingFeatureExtractor::appendAnalysisFrames(int64_t start, int64_t target, int64_t effectiveTotal,
                                                           bool rightZeros) {
  if (start >= target) return;
  const auto& c = config_;
  const int64_t half = c.nFFT / 2;
  // The segment runs from the left edge of the first window to the right edge of the last, (count
  // - 1) * hopLength + nFFT samples in all. Frame 0 is centred on sample 0, so its segment begins
  // half a window before the signal.
  const int64_t first = start * c.hopLength - half;
  const int64_t stop = (target - 1) * c.hopLength + (c.nFFT - half);
  const int64_t realFrom = std::max<int64_t>(0, first);
  if (realFrom < audioStartSample_)
    throw LSEENDError::unsupportedAudio(
        fmt::format("Audio buffer underflow. Need sample {} but buffer starts at {}.", realFrom, audioStartSample_));
  const int64_t realTo = std::min({stop, effectiveTotal, audioStartSample_ + static_cast<int64_t>(audioBuffer_.size())});
  // Zeros stand for the padding before the signal and, at the end, for what lies past it;
  // without right zeros the frame range never reaches past the received audio.
  (void)rightZeros;
  segment_.assign(static_cast<size_t>(stop - first), 0.0f);
  if (realTo > realFrom) {
    std::copy(audioBuffer_.begin() + (realFrom - audioStartSample_), audioBuffer_.begin() + (realTo - audioStartSample_),
              segment_.begin() + (realFrom - first));
  }
  const int64_t count = target - start;
  auto mel = spectrogram_->computeFlatTransposed(segment_, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded,
                                                 static_cast<int>(count));
  // `start` is the number of frames normalized so far, which lets the running mean continue across
  // pushes.
  normalizer_.normalize(mel.mel.data(), count, start);
  baseFeatureBuffer_.insert(baseFeatureBuffer_.end(), mel.mel.begin(),
                            mel.mel.begin() + static_cast<std::ptrdiff_t>(count * c.nMels));
  baseFeatureRows_ += count;
  nextSTFTFrame_ = target;
  // The next frame's window begins here, so older audio can go. The drop is capped at what is
  // buffered, which keeps audioStartSample_ equal to the absolute position of the buffer's first
  // sample.
  const int64_t keep = std::max<int64_t>(0, nextSTFTFrame_ * c.hopLength - half);
  if (keep > audioStartSample_) {
    const int64_t drop = std::min<int64_t>(keep - audioStartSample_, static_cast<int64_t>(audioBuffer_.size()));
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
    audioStartSample_ += drop;
  }
}

// Appends one row to `out`. Neighbours before frame 0 or after lastUsableFrame stay zero, whereas
// a frame inside that range that is no longer buffered throws.
void LSEENDStreamingFeatureExtractor::splice(int64_t modelFrame, int64_t lastUsableFrame,
                                             std::vector<float>& out) const {
  const auto& c = config_;
  const size_t offset = out.size();
  out.resize(offset + static_cast<size_t>(c.inputDim), 0.0f);
  const int64_t centre = modelFrame * c.subsampling;
  for (int64_t i = 0; i <= 2 * c.contextRecp; ++i) {
    const int64_t f = centre - c.contextRecp + i;
    if (f < 0 || f > lastUsableFrame) continue;
    const int64_t row = f - baseFeatureStart_;
    if (row < 0 || row >= baseFeatureRows_)
      throw LSEENDError::unsupportedAudio(fmt::format("Feature buffer underflow. Need frame {}, buffer covers [{}, {}].",
                                                      f, baseFeatureStart_, baseFeatureStart_ + baseFeatureRows_ - 1));
    std::copy_n(baseFeatureBuffer_.data() + static_cast<size_t>(row * c.nMels), c.nMels,
                out.data() + offset + static_cast<size_t>(i * c.nMels));
  }
}

void LSEENDStreamingFeatureExtractor::dropConsumedFrames() {
  const auto& c = config_;
  // Keeps frames from the left context of the next row on; neighbouring rows may share frames, so
  // this runs only after nextModelFrame_ has advanced.
  const int64_t keep = std::max<int64_t>(0, c.subsampling * nextModelFrame_ - c.contextRecp);
  // If the next row starts beyond the buffered frames, everything buffered goes and
  // baseFeatureStart_ stops at the next frame to be appended.
  const int64_t drop = std::min(keep - baseFeatureStart_, baseFeatureRows_);
  if (drop <= 0) return;
  baseFeatureBuffer_.erase(baseFeatureBuffer_.begin(),
                           baseFeatureBuffer_.begin() + static_cast<std::ptrdiff_t>(drop * c.nMels));
  baseFeatureRows_ -= drop;
  baseFeatureStart_ += drop;
}

}  // namespace vornic
