#pragma once
// Settings of the chunked diarizer, the result of an audio check, and the two model files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornic {

struct DiarizerConfig {
  // Base cosine-distance threshold; the speaker database assigns below 1.2x and refines below
  // 0.8x of it.
  float clusteringThreshold = 0.7f;
  // Shortest segment reported, and the shortest speech that creates a new speaker.
  float minSpeechDuration = 1.0f;
  float minEmbeddingUpdateDuration = 2.0f;
  // Carried for callers; the chunked diarizer does not read these two.
  float minSilenceGap = 0.5f;
  std::int64_t numClusters = -1;
  // Least per-chunk activity (frames) a local speaker needs for an embedding and segments.
  float minActiveFramesCount = 10.0f;
  // Adds the speaker embeddings and the stage timings to the result.
  bool debugMode = false;
  // Seconds, rounded to whole seconds; a chunk is at most the model's 10 s.
  float chunkDuration = 10.0f;
  float chunkOverlap = 0.0f;

  static DiarizerConfig defaultConfig() { return {}; }
  bool operator==(const DiarizerConfig&) const = default;
};

struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;  // at 16,000 samples per second
  std::vector<std::string> issues;
  bool operator==(const AudioValidationResult&) const = default;
};

struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

}  // namespace vornic
