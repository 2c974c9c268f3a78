#pragma once
// The one record that tunes every stage of the offline diarizer, grouped in six sections, with
// flat aliases into them and a validation that names the first bad field.
#include <cstdint>
#include <optional>
#include <string>

namespace vornic {

struct OfflineDiarizerConfig {
  // When an embedding may be reused instead of computed.
  struct EmbeddingSkipStrategy {
    enum class Kind { maskSimilarity, none };
    Kind kind = Kind::none;
    float threshold = 0;  // maskSimilarity only

    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
    static EmbeddingSkipStrategy none() { return {}; }
    bool operator==(const EmbeddingSkipStrategy&) const = default;
  };

  struct Segmentation {
    double windowDurationSeconds = 10.0;
    int sampleRate = 16000;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double stepRatio = 0.2;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    static Segmentation community() { return {}; }
    bool operator==(const Segmentation&) const = default;
  };

  struct Embedding {
    int batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    EmbeddingSkipStrategy skipStrategy;
    static Embedding community() { return {}; }
    bool operator==(const Embedding&) const = default;
  };

  struct Clustering {
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<int> minSpeakers;
    std::optional<int> maxSpeakers;
    std::optional<int> numSpeakers;
    // Seed of the K-means run that enforces speaker-count bounds; absent draws a fresh one, so
    // only a seeded run can be repeated exactly.
    std::optional<uint64_t> kMeansSeed;
    static Clustering community() { return {}; }
    bool operator==(const Clustering&) const = default;
  };

  struct VBx {
    int maxIterations = 20;
    double convergenceTolerance = 1e-4;
    static VBx community() { return {}; }
    bool operator==(const VBx&) const = default;
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    bool exclusiveSegments = true;
    static PostProcessing community() { return {}; }
    bool operator==(const PostProcessing&) const = default;
  };

  struct Export {
    std::optional<std::string> embeddingsPath;
    static Export none() { return {}; }
    bool operator==(const Export&) const = default;
  };

  // Arguments of the flat initialiser, with the same defaults as the sections.
  struct Flat {
    double clusteringThreshold = 0.6;
    double Fa = 0.07;
    double Fb = 0.8;
    double windowDuration = 10.0;
    int sampleRate = 16000;
    double segmentationStepRatio = 0.2;
    int embeddingBatchSize = 32;
    bool embeddingExcludeOverlap = true;
    EmbeddingSkipStrategy embeddingSkipStrategy;
    double minSegmentDuration = 1.0;
    double minGapDuration = 0.1;
    bool exclusiveSegments = true;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    double segmentationMinDurationOn = 0.0;
    double segmentationMinDurationOff = 0.0;
    int maxVBxIterations = 20;
    double convergenceTolerance = 1e-4;
    std::optional<std::string> embeddingExportPath;
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  Export export_;  // "export" is a C++ keyword

  OfflineDiarizerConfig() = default;
  OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                        PostProcessing postProcessing, Export exportSection);
  explicit OfflineDiarizerConfig(const Flat& flat);

  static OfflineDiarizerConfig defaultConfig() { return {}; }

  // Flat aliases of section fields, readable and writable.
  double& clusteringThreshold() { return clustering.threshold; }
  double clusteringThreshold() const { return clustering.threshold; }
  double& Fa() { return clustering.warmStartFa; }
  double Fa() const { return clustering.warmStartFa; }
  double& Fb() { return clustering.warmStartFb; }
  double Fb() const { return clustering.warmStartFb; }
  double& windowDuration() { return segmentation.windowDurationSeconds; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  int& sampleRate() { return segmentation.sampleRate; }
  int sampleRate() const { return segmentation.sampleRate; }
  double& segmentationStepRatio() { return segmentation.stepRatio; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  int& embeddingBatchSize() { return embedding.batchSize; }
  int embeddingBatchSize() const { return embedding.batchSize; }
  bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
  const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
  double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  int& maxVBxIterations() { return vbx.maxIterations; }
  int maxVBxIterations() const { return vbx.maxIterations; }
  double& convergenceTolerance() { return vbx.convergenceTolerance; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
  bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
  std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }
  const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }

  // The largest window validate() admits: 2^24 samples (about 17 minutes at 16 kHz, 64 MB as
  // 32-bit floats); the segmentation model itself reads 10 s.
  static constexpr int64_t maxSamplesPerWindow = int64_t{1} << 24;
  // windowDurationSeconds × sampleRate, truncated (160,000 by default); 0 for a window that
  // validate() refuses. Every stage takes its window size from here.
  int64_t samplesPerWindow() const;
  // stepRatio × samplesPerWindow, truncated, at least 1 and at most the window (32,000 by default).
  int64_t samplesPerStep() const;

  // Throws OfflineDiarizationError for the first broken rule. A threshold above 1 is accepted
  // (stored configurations use it) but warned about: it only merges identical embeddings.
  void validate() const;

  // Copies with new speaker-count wishes; the arguments are not validated.
  OfflineDiarizerConfig withSpeakers(std::optional<int> min, std::optional<int> max) const;
  OfflineDiarizerConfig withSpeakers(int exactly) const;

  bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace vornic
