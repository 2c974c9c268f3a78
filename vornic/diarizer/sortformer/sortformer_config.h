#pragma once
// Parameters of the Sortformer streaming diarizer. The model catalogue builds the default one
// for each model variant; the diarizer gives the fields their meaning.
#include <optional>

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
  int spkcacheUpdatePeriod = 31;
  int spkcacheSilFramesPerSpk = 3;
  bool debugMode = false;
  int sampleRate = 16000;
  int melWindow = 400;
  int melStride = 160;
  int melFeatures = 128;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  int maxIndex = 99999;
};

}  // namespace vornic
