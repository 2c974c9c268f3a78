#pragma once
// The two models of the chunked diarizer: speaker segmentation ("pyannote_segmentation.mlmodelc")
// and speaker embedding ("wespeaker_v2.mlmodelc"), found or fetched through the model store.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vornic/hub/download_utils.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic {

struct DiarizerModels {
  std::shared_ptr<Model> segmentationModel;
  std::shared_ptr<Model> embeddingModel;
  // Seconds spent finding, fetching and loading the two.
  double compilationDuration = 0;

  static const std::set<std::string>& requiredModelNames();
  // The per-user cache folder of the diarizer repository ("speaker-diarization").
  static std::filesystem::path defaultModelsDirectory();
  // Low precision allowed; CPU and Neural Engine when the environment has "CI", else all units.
  static ModelConfiguration defaultConfiguration();

  // Loads from the folder's parent + "speaker-diarization", fetching what is missing, with one
  // delete-and-retry. Only the configuration's compute units are used.
  static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                 const DownloadUtils::ProgressHandler& progressHandler = {});
  static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const std::optional<ModelConfiguration>& configuration = std::nullopt,
                             const DownloadUtils::ProgressHandler& progressHandler = {});
  static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                         const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                         const DownloadUtils::ProgressHandler& progressHandler = {});
  // Two compiled model folders, no download, no retry.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<ModelConfiguration>& configuration = std::nullopt);
};

}  // namespace vornic
