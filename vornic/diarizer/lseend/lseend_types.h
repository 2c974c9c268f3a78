#pragma once
// The LS-EEND step model's metadata file and the value types the engine hands out: row-major
// float matrices for features and logits, whole-signal results, streaming updates and
// progress records, and the descriptor that locates (and if needed downloads) a model.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornic/diarizer/lseend/lseend_error.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/ml/model_configuration.h"
#include "vornic/ml/model_description.h"

namespace vornic {

struct LSEENDStateShapes {
  std::vector<int64_t> encRetKv;
  std::vector<int64_t> encRetScale;
  std::vector<int64_t> encConvCache;
  std::vector<int64_t> decRetKv;
  std::vector<int64_t> decRetScale;
  std::vector<int64_t> topBuffer;

  // The six shapes in the order the model takes them.
  std::vector<std::vector<int64_t>> all() const {
    return {encRetKv, encRetScale, encConvCache, decRetKv, decRetScale, topBuffer};
  }
  bool operator==(const LSEENDStateShapes&) const = default;
};

struct LSEENDModelMetadata {
  int64_t inputDim = 0;
  int64_t fullOutputDim = 0;
  int64_t realOutputDim = 0;
  int64_t encoderLayers = 0;
  int64_t decoderLayers = 0;
  int64_t encoderDim = 0;
  int64_t numHeads = 0;
  int64_t keyDim = 0;
  int64_t headDim = 0;
  int64_t encoderConvCacheLen = 0;
  int64_t topBufferLen = 0;
  int64_t convDelay = 0;
  int64_t maxNspks = 0;
  double frameHz = 0;
  int64_t targetSampleRate = 0;
  std::optional<std::string> computePrecision;
  LSEENDStateShapes stateShapes;
  std::optional<int64_t> sampleRate;
  std::optional<int64_t> winLength;
  std::optional<int64_t> hopLength;
  std::optional<int64_t> nFFT;
  std::optional<int64_t> nMels;
  std::optional<int64_t> contextRecp;
  std::optional<int64_t> subsampling;
  std::optional<std::string> featType;

  // Decodes the metadata file's JSON text. Throws LSEENDError::invalidMetadata naming a
  // missing required key or a value of the wrong type.
  static LSEENDModelMetadata fromJSON(const std::string& text);
  // Reads and decodes a metadata file.
  static LSEENDModelMetadata load(const std::filesystem::path& file);

  int64_t resolvedSampleRate() const;
  int64_t resolvedWinLength() const;
  int64_t resolvedHopLength() const;
  int64_t resolvedFFTSize() const;
  int64_t resolvedContextRecp() const;
  int64_t resolvedMelCount() const;
  // Throws invalidMetadata when frame_hz x hop is not a finite number in the integer range.
  int64_t resolvedSubsampling() const;
  double streamingLatencySeconds() const;

  // The metadata is downloaded input: rejects with invalidMetadata any size the engine
  // allocates or divides by that is zero, negative or overflows, and settings whose spliced
  // frame does not fit the model's input. frame_hz only where it resolves the subsampling.
  void validateFeatureSettings() const;
  // validateFeatureSettings, and a frame rate, hop and subsampling that make the sample rate
  // at no more than kMaxFrameHz model steps per second.
  void validate() const;
  // Rejects with invalidMetadata, naming both values, an input_dim, state shape or
  // full_output_dim that the step model's own description does not take or give.
  void validateAgainst(const ModelDescription& model) const;

  // Model steps per second of audio no step model needs: 8 kHz with hop 1 and subsampling 1
  // would agree with itself and run the model 800 times as often as the real one (10).
  static constexpr double kMaxFrameHz = 100.0;

  bool operator==(const LSEENDModelMetadata&) const = default;
};

class LSEENDMatrix {
 public:
  LSEENDMatrix() = default;
  // Throws invalidMatrixShape for negative sizes or a value count other than rows x columns.
  LSEENDMatrix(int64_t rows, int64_t columns, std::vector<float> values);
  // For callers that already guarantee the shape.
  static LSEENDMatrix validating(int64_t rows, int64_t columns, std::vector<float> values);
  static LSEENDMatrix zeros(int64_t rows, int64_t columns);
  static LSEENDMatrix empty(int64_t columns);

  int64_t rows() const { return rows_; }
  int64_t columns() const { return columns_; }
  std::vector<float> values;

  bool isEmpty() const { return rows_ == 0 || columns_ == 0 || values.empty(); }
  float& operator()(int64_t row, int64_t column) { return values[static_cast<size_t>(row * columns_ + column)]; }
  float operator()(int64_t row, int64_t column) const { return values[static_cast<size_t>(row * columns_ + column)]; }
  std::span<const float> row(int64_t r) const {
    return std::span<const float>(values).subspan(static_cast<size_t>(r * columns_), static_cast<size_t>(columns_));
  }

  LSEENDMatrix prefixingColumns(int64_t n) const;
  std::vector<std::vector<float>> rowMajorRows() const;
  LSEENDMatrix appendingRows(const LSEENDMatrix& other) const;
  LSEENDMatrix droppingFirstRows(int64_t n) const;
  LSEENDMatrix slicingRows(int64_t start, int64_t end) const;
  LSEENDMatrix applyingSigmoid() const;
  // The real speaker tracks: every column but the first and the last; 0 x 0 below 3 columns.
  LSEENDMatrix croppingToRealTracks() const;

  bool operator==(const LSEENDMatrix&) const = default;

 private:
  int64_t rows_ = 0;
  int64_t columns_ = 0;
};

struct LSEENDInferenceResult {
  LSEENDMatrix logits;
  LSEENDMatrix probabilities;
  LSEENDMatrix fullLogits;
  LSEENDMatrix fullProbabilities;
  double frameHz = 0;
  double durationSeconds = 0;
};

struct LSEENDStreamingUpdate {
  int64_t startFrame = 0;
  LSEENDMatrix logits;
  LSEENDMatrix probabilities;
  int64_t previewStartFrame = 0;
  LSEENDMatrix previewLogits;
  LSEENDMatrix previewProbabilities;
  double frameHz = 0;
  double durationSeconds = 0;
  int64_t totalEmittedFrames = 0;
};

struct LSEENDStreamingProgress {
  int64_t chunkIndex = 0;
  double bufferSeconds = 0;
  int64_t numFramesEmitted = 0;
  int64_t totalFramesEmitted = 0;
  bool flush = false;

  // A JSON object with the keys "chunkIndex", "bufferSeconds", "numFramesEmitted",
  // "totalFramesEmitted" and "flush".
  std::string toJSON() const;
  static LSEENDStreamingProgress fromJSON(const std::string& text);
  bool operator==(const LSEENDStreamingProgress&) const = default;
};

struct LSEENDStreamingSimulationResult {
  LSEENDInferenceResult result;
  std::vector<LSEENDStreamingProgress> updates;
};

struct LSEENDModelDescriptor {
  ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::Variant::dihard3;
  std::filesystem::path modelURL;
  std::filesystem::path metadataURL;

  // "AMI", "CALLHOME", "DIHARD II" or "DIHARD III".
  std::string displayName() const { return std::string(variant.rawValue()); }

  // The variant's model and metadata under cacheDirectory (default: the per-user models
  // folder) + "ls-eend", downloaded from the hub only when one of them is missing.
  static LSEENDModelDescriptor loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                   const std::optional<std::filesystem::path>& cacheDirectory = {},
                                                   ComputeUnits computeUnits = ComputeUnits::all,
                                                   const DownloadUtils::ProgressHandler& progressHandler = {});
};

}  // namespace vornic
