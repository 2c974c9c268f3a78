#pragma once
// The CTC spotter model pair (mel-spectrogram front end and encoder with CTC head) and its token
// vocabulary: download into the model cache, load with one delete-and-retry, or load directly.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornic/asr/parakeet/piece_vocabulary.h"
#include "vornic/hub/repo.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

class CtcModelVariant {
 public:
  enum Case : int { ctc110m, ctc06b };

  constexpr CtcModelVariant(Case value) : value_(value) {}  // NOLINT: a case is a variant
  constexpr operator Case() const { return value_; }

  // Exactly "ctc110m" or "ctc06b"; anything else is absent.
  static std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);
  static const std::vector<CtcModelVariant>& allCases();

  std::string_view rawValue() const;
  std::string_view displayName() const;
  Repo repo() const;

 private:
  Case value_;
};

// Token id -> piece.
using CtcVocabulary = PieceVocabulary;

// One loaded bundle. Copies share the models.
struct CtcModels {
  std::shared_ptr<Model> melSpectrogram;
  std::shared_ptr<Model> encoder;
  ModelConfiguration configuration;
  CtcVocabulary vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;

  // The model cache folder of the variant (created by nothing here).
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
  // CPU and Neural Engine, low-precision accumulation allowed.
  static ModelConfiguration defaultConfiguration();
  // Both model folders and "vocab.json" exist in the folder (existence only).
  static bool modelsExist(const std::filesystem::path& folder);

  // Makes sure the pair and its vocabulary are in `to` (default: the variant's cache folder);
  // returns that folder. The model store places repositories under their own cache folder name,
  // so a target of another name that needs a download is refused before anything is fetched.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                        CtcModelVariant variant = CtcModelVariant::ctc110m, bool force = false);
  // Loads through the model store (downloading what is missing, one delete-and-retry).
  static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant = CtcModelVariant::ctc110m);
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   CtcModelVariant variant = CtcModelVariant::ctc110m);
  // Loads the two model folders of `folder` as they are: no download, no retry.
  static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant = CtcModelVariant::ctc110m);

  // Reads folder/"vocab.json": an object of decimal-id keys to pieces. JSON of any other shape
  // gives an empty vocabulary; a missing file is AsrModelsError::modelNotFound, text that is not
  // JSON AsrModelsError::loadingFailed.
  static CtcVocabulary loadVocabulary(const std::filesystem::path& folder);
};

}  // namespace vornic
