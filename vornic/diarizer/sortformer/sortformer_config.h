#pragma once
// Parameters of the Sortformer streaming diarizer and its published presets. Header-only: the
// model catalogue builds the default one for each model variant; the diarizer gives the fields
// their meaning.
//
// Lengths of chunks, contexts, FIFO and speaker cache count model frames (one per
// subsamplingFactor mel frames, 0.08 s); the mel values are fixed by the models.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "vornic/diarizer/sortformer/sortformer_error.h"
#include "vornic/hub/model_names.h"

namespace vornic {

struct SortformerConfig {
  // Absent: the configuration names no model file.
  std::optional<ModelNames::Sortformer::Variant> modelVariant;
  int numSpeakers = 4;
  int preEncoderDims = 512;
  int subsamplingFactor = 8;
  int chunkLen = 6;  // encoder frames per chunk
  int chunkLeftContext = 1;
  int chunkRightContext = 7;
  int fifoLen = 40;
  int spkcacheLen = 188;
  // Fewest frames moved from the FIFO into the speaker cache at once.
  int spkcacheUpdatePeriod = 31;
  // Rows per speaker of the compressed cache that hold the mean silence embedding.
  int spkcacheSilFramesPerSpk = 3;
  bool debugMode = false;
  int sampleRate = 16000;
  int melWindow = 400;
  int melStride = 160;
  int melFeatures = 128;
  // A frame whose speaker probabilities sum to less than this is silence.
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  // Marks an empty slot of the cache selection.
  int maxIndex = 99999;

  // A configuration with three values made consistent: chunkLen at least 1, a speaker cache
  // that holds every speaker's silence rows plus one, and an update period between chunkLen and
  // fifoLen + chunkLen. Throws SortformerError::configurationError when the silence rows do not
  // fit an integer.
  static SortformerConfig make(std::optional<ModelNames::Sortformer::Variant> modelVariant, int chunkLen,
                               int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                               int spkcacheUpdatePeriod, float silenceThreshold = 0.2f,
                               int spkcacheSilFramesPerSpk = 3, float predScoreThreshold = 0.25f,
                               float scoresBoostLatest = 0.05f, float strongBoostRate = 0.75f,
                               float weakBoostRate = 1.5f, float minPosScoresRate = 0.5f, bool debugMode = false) {
    SortformerConfig c;
    c.modelVariant = modelVariant;
    c.chunkLeftContext = chunkLeftContext;
    c.chunkRightContext = chunkRightContext;
    c.fifoLen = fifoLen;
    c.silenceThreshold = silenceThreshold;
    c.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
    c.predScoreThreshold = predScoreThreshold;
    c.scoresBoostLatest = scoresBoostLatest;
    c.strongBoostRate = strongBoostRate;
    c.weakBoostRate = weakBoostRate;
    c.minPosScoresRate = minPosScoresRate;
    c.debugMode = debugMode;
    c.chunkLen = chunkLen < 1 ? 1 : chunkLen;
    const int64_t silenceRows = 4 * (static_cast<int64_t>(spkcacheSilFramesPerSpk) + 1);
    if (silenceRows > std::numeric_limits<int>::max())
      throw SortformerError::configurationError("spkcacheSilFramesPerSpk " + std::to_string(spkcacheSilFramesPerSpk) +
                                                " leaves no room in a speaker cache");
    c.spkcacheLen = spkcacheLen > silenceRows ? spkcacheLen : static_cast<int>(silenceRows);
    const int64_t upper = static_cast<int64_t>(fifoLen) + c.chunkLen;
    const int64_t period = upper < spkcacheUpdatePeriod ? upper : spkcacheUpdatePeriod;
    c.spkcacheUpdatePeriod = static_cast<int>(period > c.chunkLen ? period : c.chunkLen);
    return c;
  }

  static SortformerConfig preset(ModelNames::Sortformer::Variant variant) {
    using V = ModelNames::Sortformer::Variant;
    switch (variant.value()) {
      case V::fastV2:
      case V::fastV2_1: return make(variant, 6, 1, 7, 40, 188, 31);
      case V::balancedV2:
      case V::balancedV2_1: return make(variant, 6, 1, 7, 188, 188, 144);
      case V::highContextV2:
      case V::highContextV2_1: return make(variant, 340, 1, 40, 40, 188, 340);
    }
    return make(variant, 6, 1, 7, 40, 188, 31);
  }
  // The shipped default: the same value as fastV2_1.
  static SortformerConfig defaultConfig() { return preset(ModelNames::Sortformer::Variant::fastV2_1); }
  static SortformerConfig fastV2() { return preset(ModelNames::Sortformer::Variant::fastV2); }
  static SortformerConfig fastV2_1() { return preset(ModelNames::Sortformer::Variant::fastV2_1); }
  static SortformerConfig balancedV2() { return preset(ModelNames::Sortformer::Variant::balancedV2); }
  static SortformerConfig balancedV2_1() { return preset(ModelNames::Sortformer::Variant::balancedV2_1); }
  static SortformerConfig highContextV2() { return preset(ModelNames::Sortformer::Variant::highContextV2); }
  static SortformerConfig highContextV2_1() { return preset(ModelNames::Sortformer::Variant::highContextV2_1); }

  float frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
  }
  // Mel frames of one model input: left context, chunk and right context.
  int chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
  // Mel frames of new audio per chunk.
  int coreFrames() const { return subsamplingFactor * chunkLen; }
  // The three values that fix a model's input shapes agree.
  bool isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
  }
};

}  // namespace vornic
