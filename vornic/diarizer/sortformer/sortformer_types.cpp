/*
 * Sets up and clears the memory of a stream, and cuts a recording's log-mel features into
 * overlapping model inputs. The loader's constructors all end in the one that takes ready
 * features, which converts the configured sizes to mel frames. Each next() call then moves
 * startFeat forward, and the contexts around a chunk are read again by its neighbours. Once the
 * features are used up, it returns nullopt.
 */
#include "vornic/diarizer/sortformer/sortformer_types.h"

#include <algorithm>

#include "vornic/audio/audio_mel_spectrogram.h"

namespace vornic {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<size_t>(config.preEncoderDims), 0.0f) {
  const size_t d = static_cast<size_t>(config.preEncoderDims);
  spkcache.reserve(static_cast<size_t>(config.spkcacheLen + config.spkcacheUpdatePeriod) * d);
  // The FIFO is longest just after a chunk is appended and before its overflow moves on, hence the
  // extra chunkLen.
  fifo.reserve(static_cast<size_t>(config.fifoLen + config.chunkLen) * d);
}

// Ends the use of this state: with the silence embedding emptied,
// SortformerStateUpdater::streamingUpdate throws instead of continuing.
void SortformerStreamingState::cleanup() {
  spkcache.clear();
  spkcacheLength = 0;
  spkcachePreds.reset();
  fifo.clear();
  fifoLength = 0;
  fifoPreds.reset();
  meanSilenceEmbedding.clear();
  silenceFrameCount = 0;
}

namespace {
std::pair<std::vector<float>, int> wholeRecordingFeatures(std::span<const float> audio) {
  // These settings do not come from the configuration, yet the loader splits the result into rows
  // of config.melFeatures values, so the two must agree.
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                          AudioMelSpectrogram::LogFloorMode::additive, false);
  auto r = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  return {std::move(r.mel), r.melLength};
}
}  // namespace

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : SortformerFeatureLoader(config, wholeRecordingFeatures(audio)) {}

// The pair lets a single feature computation supply both arguments of the next constructor.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config,
                                                 std::pair<std::vector<float>, int> features)
    : SortformerFeatureLoader(config, std::move(features.first), features.second) {}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features,
                                                 int featLength)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(std::max(1, config.chunkLen) * config.subsamplingFactor),
      melFeatures(config.melFeatures),
      featSeq(std::move(features)),
      featLength(featLength) {
  featSeqLength = melFeatures > 0 ? static_cast<int>(featSeq.size() / static_cast<size_t>(melFeatures)) : 0;
  // A chunk counts only if its right context is there too. With 500 frames, rc 56 and chunkLen 48,
  // that is 444 / 48 = 9 chunks and a tail of 500 - 432 = 68 frames.
  numChunks = std::max(0, (featLength - rc) / chunkLen);
  tailFrames = std::max(0, featLength - numChunks * chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  endFeat = std::min(featLength, startFeat + chunkLen);
  if (startFeat < endFeat && endFeat + rc <= featLength) {
    // The first chunk has no left context, and early ones get only what exists, so chunks can be
    // shorter at the start.
    const int leftOffset = std::min(startFeat, lc);
    const int begin = startFeat - leftOffset;
    Chunk chunk;
    chunk.chunkFeatures.assign(featSeq.begin() + static_cast<std::ptrdiff_t>(begin) * melFeatures,
                               featSeq.begin() + static_cast<std::ptrdiff_t>(endFeat + rc) * melFeatures);
    chunk.chunkLength = std::max(0, std::min(endFeat + rc - begin, featSeqLength - startFeat + leftOffset));
    chunk.leftOffset = leftOffset;
    chunk.rightOffset = rc;
    chunk.realMelFrames = endFeat + rc - startFeat;
    // Advances past the chunk's own frames only; its right context becomes the start of the next
    // chunk.
    startFeat = endFeat;
    return chunk;
  }
  // The frames after the last complete chunk: as a full-size chunk whose length says how much
  // of it is real.
  if (tailDone_ || startFeat >= featLength) return std::nullopt;
  tailDone_ = true;
  const int leftOffset = std::min(startFeat, lc);
  const int begin = startFeat - leftOffset;
  const int real = featLength - startFeat;
  Chunk chunk;
  // The tail fits because a remainder of chunkLen + rc frames would have made another complete
  // chunk.
  chunk.chunkFeatures.assign(static_cast<size_t>(leftOffset + chunkLen + rc) * melFeatures, 0.0f);
  std::copy(featSeq.begin() + static_cast<std::ptrdiff_t>(begin) * melFeatures,
            featSeq.begin() + static_cast<std::ptrdiff_t>(featLength) * melFeatures, chunk.chunkFeatures.begin());
  chunk.chunkLength = leftOffset + real;
  chunk.leftOffset = leftOffset;
  // Real frames beyond chunkLen serve as right context: a tail of 68 with chunkLen 48 leaves 20, a
  // tail of 30 leaves none.
  chunk.rightOffset = std::max(0, real - chunkLen);
  chunk.realMelFrames = real;
  chunk.isTail = true;
  startFeat = featLength;
  endFeat = featLength;
  return chunk;
}

}  // namespace vornic
