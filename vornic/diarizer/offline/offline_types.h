#pragma once
// Records the offline diarizer's stages hand to each other, and its one error family.
#include <optional>
#include <string>
#include <vector>

#include "vornic/core/error.h"

namespace vornic {

class OfflineDiarizationError : public Error {
 public:
  enum class Kind { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

  static OfflineDiarizationError modelNotLoaded(const std::string& name) {
    return {Kind::modelNotLoaded, "Model not loaded: " + name, name};
  }
  static OfflineDiarizationError invalidConfiguration(const std::string& message) {
    return {Kind::invalidConfiguration, "Invalid configuration: " + message, message};
  }
  static OfflineDiarizationError invalidBatchSize(const std::string& message) {
    return {Kind::invalidBatchSize, "Invalid batch size: " + message, message};
  }
  static OfflineDiarizationError processingFailed(const std::string& message) {
    return {Kind::processingFailed, "Processing failed: " + message, message};
  }
  static OfflineDiarizationError exportFailed(const std::string& message) {
    return {Kind::exportFailed, "Failed to export data: " + message, message};
  }
  static OfflineDiarizationError noSpeechDetected() { return {Kind::noSpeechDetected, "No speech detected in audio", {}}; }

  Kind kind() const { return kind_; }
  // The case's payload (empty for noSpeechDetected).
  const std::string& message() const { return message_; }

 private:
  OfflineDiarizationError(Kind kind, std::string description, std::string message)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// Segmentation of a whole recording: per window, per frame, the powerset log-probabilities and
// the activity of each local speaker.
struct SegmentationOutput {
  std::vector<std::vector<std::vector<float>>> logProbs;        // windows × frames × classes
  std::vector<std::vector<std::vector<float>>> speakerWeights;  // windows × frames × local speakers
  int numChunks = 0;
  int numFrames = 0;
  int numSpeakers = 0;
  std::vector<double> chunkOffsets;  // seconds
  double frameDuration = 0;          // seconds
};

// One analysed window, handed from segmentation to embedding extraction as soon as it is decoded.
struct SegmentationChunk {
  int chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  std::vector<std::vector<float>> logProbs;        // frames × classes
  std::vector<std::vector<float>> speakerWeights;  // frames × local speakers
};

// What a per-window handler tells segmentation: keep calling it, or call it no more.
enum class SegmentationChunkContinuation { proceed, stop };

// One local speaker of one window with its embedding and PLDA projection.
struct TimedEmbedding {
  int chunkIndex = 0;
  int speakerIndex = 0;
  int startFrame = 0;
  int endFrame = 0;  // inclusive
  std::vector<float> frameWeights;
  double startTime = 0;  // seconds
  double endTime = 0;    // seconds
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

struct VBxOutput {
  std::vector<std::vector<double>> gamma;  // training embeddings × speakers
  std::vector<double> pi;
  std::vector<std::vector<int>> hardClusters;  // first row: one label per training embedding
  std::vector<std::vector<double>> centroids;  // filled only when the speaker count was adjusted
  int numClusters = 0;
  std::vector<double> elbos;
  bool wasAdjusted = false;
  std::optional<int> originalClusterCount;
};

}  // namespace vornic

namespace vornic {

// A stage stopped because its run was cancelled (the other stage failed, or the caller gave up).
class OfflineCancellationError : public Error {
 public:
  OfflineCancellationError() : Error("The offline diarization run was cancelled") {}
};

// What model work of the offline diarizer fails with once the process is exiting
// (vornic/core/exit_rule.h), whether it had started or not.
[[noreturn]] inline void throwOfflineExiting() {
  throw OfflineDiarizationError::processingFailed("Diarization not started: the process is exiting");
}

}  // namespace vornic
