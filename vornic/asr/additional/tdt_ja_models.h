#pragma once
// The loaded models of the Japanese transducer recogniser: "Preprocessor.mlmodelc",
// "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc" and "vocab.json" in one
// folder, cached as "parakeet-tdt-ja".
#include <filesystem>
#include <memory>
#include <optional>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

struct TdtJaModels {
  static constexpr int kBlankId = 3072;

  std::shared_ptr<Model> preprocessor;
  std::shared_ptr<Model> encoder;
  std::shared_ptr<Model> decoder;
  std::shared_ptr<Model> joint;
  ModelConfiguration configuration;
  AsrVocabulary vocabulary;
  int blankId = kBlankId;

  // Makes sure the models are in the cache and returns the folder (`to`, else the default).
  // The models are fetched into the folder's parent plus "parakeet-tdt-ja"; `force` removes
  // that folder first, and only when it holds nothing but the models.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                        bool force = false, const AsrProgressHandler& progressHandler = {});
  static TdtJaModels load(const std::filesystem::path& folder,
                          const std::optional<ModelConfiguration>& configuration = std::nullopt,
                          const AsrProgressHandler& progressHandler = {});
  static TdtJaModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                     const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                     const AsrProgressHandler& progressHandler = {});
  static ModelConfiguration defaultConfiguration();
  static std::filesystem::path defaultCacheDirectory();
  // The four model folders and "vocab.json" exist in `folder` itself (existence only).
  static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace vornic
