/*
 * Builds the settings of the offline diarizer, derives window and step sizes in samples from them,
 * and checks their ranges. The constructors and withSpeakers() store values unchecked; validate()
 * is what rejects bad ones, by throwing. The size methods also cope with settings that were never
 * validated, giving a window of 0 and a step of 1 for unusable input. validate() and
 * samplesPerWindow() share one window test, so they agree on which sizes are usable.
 */
#include "vornic/diarizer/offline/offline_diarizer_config.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "vornic/core/app_logger.h"
#include "vornic/diarizer/offline/offline_types.h"
#include "vornic/diarizer/offline/shortest_text.h"

namespace vornic {

// Inside the initializers the bare names mean the parameters, not the members of the same name, so
// each section is filled from its argument.
OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, Export exportSection)
    : segmentation(std::move(segmentation)),
      embedding(std::move(embedding)),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      export_(std::move(exportSection)) {}

// Spreads one flat list of settings over the sections. Fields not assigned here, such as the
// speaker counts, keep what their section starts with.
OfflineDiarizerConfig::OfflineDiarizerConfig(const Flat& f) {
  clustering.threshold = f.clusteringThreshold;
  clustering.warmStartFa = f.Fa;
  clustering.warmStartFb = f.Fb;
  segmentation.windowDurationSeconds = f.windowDuration;
  segmentation.sampleRate = f.sampleRate;
  segmentation.stepRatio = f.segmentationStepRatio;
  embedding.batchSize = f.embeddingBatchSize;
  embedding.excludeOverlap = f.embeddingExcludeOverlap;
  embedding.skipStrategy = f.embeddingSkipStrategy;
  embedding.minSegmentDurationSeconds = f.minSegmentDuration;
  postProcessing.minGapDurationSeconds = f.minGapDuration;
  postProcessing.exclusiveSegments = f.exclusiveSegments;
  segmentation.speechOnsetThreshold = f.speechOnsetThreshold;
  segmentation.speechOffsetThreshold = f.speechOffsetThreshold;
  segmentation.minDurationOn = f.segmentationMinDurationOn;
  segmentation.minDurationOff = f.segmentationMinDurationOff;
  vbx.maxIterations = f.maxVBxIterations;
  vbx.convergenceTolerance = f.convergenceTolerance;
  export_.embeddingsPath = f.embeddingExportPath;
}

namespace {

// Multiplying as double keeps fractions of a second and cannot overflow an integer: 0.5 s at 16000
// Hz gives 8000.
double windowSampleProduct(const OfflineDiarizerConfig::Segmentation& segmentation) {
  return segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
}

// The window sizes validate() admits; outside them samplesPerWindow() is 0.
bool isUsableWindow(double samples) {
  // NaN fails both comparisons, and the upper limit also rules out infinity, so the conversion to
  // an integer in samplesPerWindow() is well defined.
  return samples >= 1 && samples <= static_cast<double>(OfflineDiarizerConfig::maxSamplesPerWindow);
}

}  // namespace

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  const double samples = windowSampleProduct(segmentation);
  // A fraction of a sample is dropped, so 1.6 samples give 1.
  return isUsableWindow(samples) ? static_cast<int64_t>(samples) : 0;
}

// The step is a share of the window: 160000 samples at ratio 0.25 give 40000. It is at least 1
// even when the window is 0, so a loop that advances by it makes progress.
int64_t OfflineDiarizerConfig::samplesPerStep() const {
  const double window = static_cast<double>(samplesPerWindow());
  const double step = segmentation.stepRatio * window;
  // NaN and anything below one sample give 1; a ratio above 1 is cut to the window.
  if (!(step >= 1)) return 1;
  return static_cast<int64_t>(std::min(step, window));
}

// Throws at the first setting that fails, so later problems show only once earlier ones are
// solved. The order matters where a check relies on a previous one.
void OfflineDiarizerConfig::validate() const {
  using E = OfflineDiarizationError;
  // Every comparison is written so that NaN fails it.
  const double threshold = clustering.threshold;
  if (!(threshold > 0 && threshold <= 1.4142135623730951))
    throw E::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " + shortestText(threshold));
  if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
    throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                  shortestText(clustering.warmStartFa) + ", Fb=" +
                                  shortestText(clustering.warmStartFb) + ")");
  if (!(segmentation.windowDurationSeconds > 0))
    throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                  shortestText(segmentation.windowDurationSeconds));
  if (!(segmentation.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
  // Duration and rate have each been checked by now; otherwise two negative values would give a
  // product that looks valid. An infinite duration passes its own check and is caught here.
  if (const double samples = windowSampleProduct(segmentation); !isUsableWindow(samples))
    throw E::invalidConfiguration("segmentation.windowDurationSeconds x sampleRate must give 1 to " +
                                  std::to_string(maxSamplesPerWindow) + " samples, got " + shortestText(samples));
  if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1))
    throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                  shortestText(segmentation.stepRatio));
  // Batch sizes have their own error kind, so callers can tell them from other configuration
  // errors.
  if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
  if (!(embedding.batchSize <= 32)) throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  if (!(vbx.maxIterations >= 1))
    throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
  if (!(embedding.minSegmentDurationSeconds >= 0))
    throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
  if (!(postProcessing.minGapDurationSeconds >= 0)) throw E::invalidConfiguration("minGapDuration must be >= 0");
  if (!(segmentation.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
  if (!(segmentation.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
  const float onset = segmentation.speechOnsetThreshold;
  if (!(onset >= 0 && onset <= 1))
    throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " + shortestText(onset));
  const float offset = segmentation.speechOffsetThreshold;
  // The onset is known to lie within [0, 1] here, so this bounds the offset as well. With an onset
  // of 0.5, an offset of 0.4 passes and 0.6 is rejected.
  if (!(offset >= 0 && offset <= onset))
    throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                  shortestText(offset));
  // Values above 1 and up to sqrt(2) are accepted with only a warning. AHCClustering reads the
  // threshold as a cosine and clamps such values to distance 0.
  if (threshold > 1) {
    // Never destroyed: work that exit waits for may still log while exit destroys static objects.
    static const AppLogger& logger = *new AppLogger("OfflineDiarizer");
    logger.warning("clustering.threshold " + shortestText(threshold) +
                   " is above 1: as a cosine similarity it merges only identical embeddings");
  }
}

// Returns a changed copy and leaves this object alone. The exact count has to be cleared, because
// SpeakerCountConstraints::resolve() would let it override the new bounds. An empty argument
// removes that bound.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int> min, std::optional<int> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

// Old bounds are cleared so that the copy carries a single, unambiguous wish. The count is not
// checked here or in validate(); resolve() clamps it, so 0 becomes 1.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = exactly;
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

}  // namespace vornic
