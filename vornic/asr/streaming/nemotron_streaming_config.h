#pragma once
// Dimensions of the cache-aware (Nemotron) streaming transducer: built-in defaults of the
// 1120 ms model, or read from the "metadata.json" of a model folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vornic/hub/repo.h"
#include "vornic/ml/model_description.h"

namespace vornic {

struct NemotronStreamingConfig {
  int64_t sampleRate = 16000;
  int64_t melFeatures = 128;
  // Mel frames of new audio per chunk (10 ms each).
  int64_t chunkMelFrames = 112;
  // Only for names and log lines.
  int64_t chunkMs = 1120;
  // Mel frames of the previous chunk placed in front of each chunk's frames.
  int64_t preEncodeCache = 9;
  // Length of the encoder's mel input: cache frames plus chunk frames.
  int64_t totalMelFrames = 121;
  int64_t vocabSize = 1024;
  int64_t blankIdx = 1024;
  int64_t encoderDim = 1024;
  int64_t decoderHidden = 640;
  int64_t decoderLayers = 2;
  std::vector<int64_t> cacheChannelShape = {1, 24, 70, 1024};
  std::vector<int64_t> cacheTimeShape = {1, 24, 1024, 8};

  int64_t chunkSamples() const { return chunkMelFrames * 160; }

  // Reads a metadata file: every key falls back to its default on its own when missing or not
  // an exact 64-bit integer (12.0 counts, 12.5, strings and booleans do not). Throws
  // ASRError::processingFailed("Invalid metadata.json format") when the top level is not an
  // object, and ASRError::processingFailed naming the file when it cannot be read or parsed.
  static NemotronStreamingConfig fromFile(const std::filesystem::path& metadataFile);

  // Throws ASRError::processingFailed naming the first value the recogniser cannot run with.
  void validateForStreaming() const;
  // Throws ASRError::processingFailed naming a value and the model's own shape when the
  // loaded models do not take what these values size: the chunk (preprocessor "audio"), the
  // mel input (encoder "mel"), both caches (encoder inputs and outputs), the decoder's states
  // ("h_in", "c_in") and the blank among the joint's logits.
  void validateAgainstModels(const ModelDescription& preprocessor, const ModelDescription& encoder,
                             const ModelDescription& decoder, const ModelDescription& joint) const;

  bool operator==(const NemotronStreamingConfig&) const = default;
};

class NemotronChunkSize {
 public:
  enum Case : int { ms1120 = 1120, ms560 = 560 };

  constexpr NemotronChunkSize(Case value) : value_(value) {}  // NOLINT: a case is a size
  constexpr operator Case() const { return value_; }

  static std::optional<NemotronChunkSize> fromRawValue(int64_t rawValue);
  static const std::vector<NemotronChunkSize>& allCases();

  constexpr int rawValue() const { return static_cast<int>(value_); }
  Repo repo() const { return value_ == ms560 ? Repo::nemotronStreaming560 : Repo::nemotronStreaming1120; }
  // "nemotron_coreml_" + the length + "ms".
  std::string subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

 private:
  Case value_;
};

}  // namespace vornic
