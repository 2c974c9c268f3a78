#pragma once
// The loaded models of the Japanese and Mandarin CTC recognisers: download into the per-user
// cache, loading, and the piece vocabulary.
#include <filesystem>
#include <memory>
#include <optional>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

// Japanese: "Preprocessor.mlmodelc", "Encoder.mlmodelc", "CtcDecoder.mlmodelc" and "vocab.json"
// in one folder, cached as "parakeet-ctc-ja".
struct CtcJaModels {
  static constexpr int kBlankId = 3072;

  std::shared_ptr<Model> preprocessor;
  std::shared_ptr<Model> encoder;
  std::shared_ptr<Model> decoder;
  ModelConfiguration configuration;
  AsrVocabulary vocabulary;
  int blankId = kBlankId;

  // Makes sure the models are in the cache and returns the folder (`to`, else the default).
  // The models are fetched into the folder's parent plus "parakeet-ctc-ja"; `force` removes
  // that folder first, and only when it holds nothing but the models.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                        bool force = false, const AsrProgressHandler& progressHandler = {});
  static CtcJaModels load(const std::filesystem::path& folder,
                          const std::optional<ModelConfiguration>& configuration = std::nullopt,
                          const AsrProgressHandler& progressHandler = {});
  static CtcJaModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                     const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                     const AsrProgressHandler& progressHandler = {});
  // CPU and Neural Engine, low-precision accumulation allowed.
  static ModelConfiguration defaultConfiguration();
  static std::filesystem::path defaultCacheDirectory();
  // The three model folders and "vocab.json" exist in `folder` itself (existence only).
  static bool modelsExist(const std::filesystem::path& folder);
};

// Mandarin: "Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc" and/or
// "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc" and "vocab.json", cached as
// "parakeet-ctc-zh-cn".
struct CtcZhCnModels {
  static constexpr int kBlankId = 7000;

  std::shared_ptr<Model> preprocessor;
  std::shared_ptr<Model> encoder;  // the variant chosen at load
  std::shared_ptr<Model> decoder;
  ModelConfiguration configuration;
  AsrVocabulary vocabulary;
  int blankId = kBlankId;

  static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                        bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                        bool force = false, const AsrProgressHandler& progressHandler = {});
  static CtcZhCnModels load(const std::filesystem::path& folder, bool useInt8Encoder = true,
                            const std::optional<ModelConfiguration>& configuration = std::nullopt,
                            const AsrProgressHandler& progressHandler = {});
  static CtcZhCnModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                       bool useInt8Encoder = true,
                                       const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                       const AsrProgressHandler& progressHandler = {});
  static ModelConfiguration defaultConfiguration();
  static std::filesystem::path defaultCacheDirectory();
  // Either encoder, the preprocessor, the decoder and "vocab.json" exist in `folder` itself.
  static bool modelsExist(const std::filesystem::path& folder);
  static const char* encoderFile(bool useInt8Encoder);
};

}  // namespace vornic
