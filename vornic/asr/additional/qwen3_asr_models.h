#pragma once
// The model bundle of the decoder-only recogniser: audio encoder, stateful decoder, the token
// embedding table (a flat file of half-precision rows, memory-mapped) and the vocabulary.
//
// Model folder items:
//   "qwen3_asr_audio_encoder_v2.mlmodelc"  "mel_input" [1, 128, 100] -> "audio_features"
//   "qwen3_asr_decoder_stateful.mlmodelc"  "hidden_states", "position_cos", "position_sin",
//                                          "attention_mask" (+ its state) -> "logits"
//   "qwen3_asr_embeddings.bin"             u32 rows, u32 width, then rows x width float16 (LE)
//   "vocab.json"                           {"piece": id, ...}
// A model may instead be an uncompiled ".mlpackage" of the same base name; it is compiled
// beside itself on first load.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vornic/asr/additional/qwen3_asr_config.h"
#include "vornic/hub/download_utils.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

// The token-embedding table, read through a read-only memory map: only the rows asked for are
// touched and converted.
class EmbeddingWeights {
 public:
  static constexpr uint64_t kHeaderBytes = 8;
  static constexpr uint64_t expectedFileSize() {
    return kHeaderBytes + static_cast<uint64_t>(Qwen3AsrConfig::vocabSize) * Qwen3AsrConfig::hiddenSize * 2;
  }

  // Throws Qwen3AsrError::invalidVocabulary for a file under 8 bytes, generationFailed for a
  // wrong header or size, std::filesystem::filesystem_error when it cannot be read.
  explicit EmbeddingWeights(const std::filesystem::path& file);
  ~EmbeddingWeights();
  EmbeddingWeights(const EmbeddingWeights&) = delete;
  EmbeddingWeights& operator=(const EmbeddingWeights&) = delete;

  int64_t vocabSize() const { return vocabSize_; }
  int64_t hiddenSize() const { return hiddenSize_; }

  // Row `id` as floats; an id outside [0, vocabSize) gives hiddenSize zeros.
  std::vector<float> embedding(int64_t id) const;
  std::vector<std::vector<float>> embeddings(std::span<const int32_t> ids) const;
  // Writes row `id` (or zeros) into `out`, which holds hiddenSize floats.
  void copyEmbedding(int64_t id, float* out) const;

 private:
  const uint8_t* bytes_ = nullptr;
  std::size_t mappedBytes_ = 0;
  int64_t vocabSize_ = 0;
  int64_t hiddenSize_ = 0;
};

using Qwen3Vocabulary = std::unordered_map<int64_t, std::string>;

struct Qwen3AsrModels {
  static constexpr const char* kAudioEncoderName = "qwen3_asr_audio_encoder_v2";
  static constexpr const char* kDecoderName = "qwen3_asr_decoder_stateful";
  static constexpr const char* kEmbeddingsFile = "qwen3_asr_embeddings.bin";
  static constexpr const char* kVocabularyFile = "vocab.json";

  std::shared_ptr<Model> audioEncoder;
  std::shared_ptr<Model> decoderStateful;
  std::shared_ptr<const EmbeddingWeights> embeddingWeights;
  Qwen3Vocabulary vocabulary;

  static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant = Qwen3AsrVariant::f32,
                                        const std::optional<std::filesystem::path>& to = std::nullopt,
                                        ComputeUnits computeUnits = ComputeUnits::all,
                                        const DownloadUtils::ProgressHandler& progressHandler = {});

  // Makes sure the variant's items are in the folder (`to`, else the default) and returns it;
  // the download lands in that very folder. `force` removes the folder first, and only when
  // it holds nothing but the bundle's items (a failed removal is thrown).
  static std::filesystem::path download(Qwen3AsrVariant variant = Qwen3AsrVariant::f32,
                                        const std::optional<std::filesystem::path>& to = std::nullopt,
                                        bool force = false,
                                        const DownloadUtils::ProgressHandler& progressHandler = {});

  // Loads the four items; the first failure is thrown; nothing is deleted or retried.
  static Qwen3AsrModels load(const std::filesystem::path& folder, ComputeUnits computeUnits = ComputeUnits::all);

  // All four items exist (compiled names; a package does not count).
  static bool modelsExist(const std::filesystem::path& folder);

  // The models root plus the variant's repository name without "-coreml".
  static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant = Qwen3AsrVariant::f32);

  // The user's data folder plus "Vornic/Models". Without one, a private per-user folder in the
  // temporary folder (created 0700; refused when it is a link, not ours, or open to others).
  static std::filesystem::path modelsRootDirectory();
  // The same fallback for a given temporary folder and user; exposed for tests.
  static std::filesystem::path privateTemporaryRoot(const std::filesystem::path& temporaryFolder, unsigned uid);

  // Loads name.mlmodelc, compiling name.mlpackage into it first when only the package is there.
  static std::shared_ptr<Model> loadModel(const std::string& name, const std::filesystem::path& folder,
                                          const ModelConfiguration& configuration);
  static std::shared_ptr<const EmbeddingWeights> loadEmbeddingWeights(const std::filesystem::path& folder);
  static Qwen3Vocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace vornic
