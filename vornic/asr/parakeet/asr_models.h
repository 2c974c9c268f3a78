#pragma once
// The recogniser's model bundle: model versions, the hub repository and files of each, the
// per-user cache, download, loading with the right compute units, and the token vocabulary.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vornic/asr/parakeet/piece_vocabulary.h"
#include "vornic/core/error.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/repo.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

namespace DownloadUtils {
struct DownloadProgress;
}

class AsrModelVersion {
 public:
  enum Case : int { v2, v3, tdtCtc110m, ctcZhCn, ctcJa, tdtJa };

  constexpr AsrModelVersion(Case value) : value_(value) {}  // NOLINT: a case is a version
  constexpr operator Case() const { return value_; }

  // The hub repository (and cache folder) of the version.
  Repo repo() const;
  int decoderLayers() const { return value_ == tdtCtc110m ? 1 : 2; }
  int encoderHiddenSize() const { return value_ == tdtCtc110m ? 512 : 1024; }
  // Preprocessor and encoder in one model ("Preprocessor.mlmodelc"), no separate encoder.
  bool hasFusedEncoder() const { return value_ == tdtCtc110m; }
  bool isCtcOnly() const { return value_ == ctcZhCn || value_ == ctcJa; }
  int blankId() const;
  // "v2", "v3", "tdtCtc110m", "ctcZhCn", "ctcJa", "tdtJa".
  std::string_view name() const;

 private:
  Case value_;
};

class AsrModelsError : public Error {
 public:
  enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& path) {
    return AsrModelsError(Kind::modelNotFound, "ASR model '" + name + "' not found at: " + path.string(), name);
  }
  static AsrModelsError downloadFailed(const std::string& message) {
    return AsrModelsError(Kind::downloadFailed, "Failed to download ASR models: " + message, message);
  }
  static AsrModelsError loadingFailed(const std::string& message) {
    return AsrModelsError(Kind::loadingFailed, "Failed to load ASR models: " + message, message);
  }
  static AsrModelsError modelCompilationFailed(const std::string& message) {
    return AsrModelsError(Kind::modelCompilationFailed,
                          "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.",
                          message);
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  AsrModelsError(Kind kind, std::string description, std::string message)
      : Error(std::move(description)), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// A model load or download once the process is exiting (vornic/core/exit_rule.h), whether it had
// not started or exit ends it between models: AsrModelsError::loadingFailed("Loading not
// started: the process is exiting"), or downloadFailed("Download not started: ...").
[[noreturn]] void throwModelLoadingExiting();
[[noreturn]] void throwModelDownloadExiting();

// Token id -> piece.
using AsrVocabulary = PieceVocabulary;

using AsrProgressHandler = std::function<void(const DownloadUtils::DownloadProgress&)>;

// One loaded bundle. Models are shared handles: copies of the bundle share the models.
struct AsrModels {
  std::shared_ptr<Model> encoder;  // null for the fused version
  std::shared_ptr<Model> preprocessor;
  std::shared_ptr<Model> decoder;
  std::shared_ptr<Model> joint;
  std::shared_ptr<Model> ctcHead;  // only ever for tdtCtc110m
  ModelConfiguration configuration;
  AsrVocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  static const ModelNames::NameSet& requiredModelNames();

  // CPU and Neural Engine, low-precision accumulation allowed.
  static ModelConfiguration defaultConfiguration();
  // CPU only when the environment has "CI" (any value), else CPU and Neural Engine.
  static ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
  static PredictionOptions optimizedPredictionOptions() { return {}; }

  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version = AsrModelVersion::v3);

  // Every required model and "parakeet_vocab.json" exist in the version's repository folder
  // beside `directory` (its parent + the repository's folder name). Existence only.
  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);
  // The version inferred from the path (tdtCtc110m, v2, v3; v3 when none matches).
  static bool modelsExist(const std::filesystem::path& directory);
  // Opens every model of the default cache on the CPU; false on the first failure.
  static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3);

  // Fetches the repository unless present (or `force`), checking that each model loads.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                        bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                        const AsrProgressHandler& progressHandler = {});
  static AsrModels load(const std::filesystem::path& directory,
                        const std::optional<ModelConfiguration>& configuration = std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3, const AsrProgressHandler& progressHandler = {});
  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   const AsrProgressHandler& progressHandler = {});
  static AsrModels loadFromCache(const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                 AsrModelVersion version = AsrModelVersion::v3,
                                 const AsrProgressHandler& progressHandler = {});
  static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                        const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                        const AsrProgressHandler& progressHandler = {});

  // Reads "parakeet_vocab.json" of the version's repository folder beside `directory`: a JSON
  // array of strings (id = position) or an object of decimal-id keys to strings.
  static AsrVocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);
};

}  // namespace vornic
