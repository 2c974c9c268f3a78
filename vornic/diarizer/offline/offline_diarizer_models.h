#pragma once
// The offline diarizer's loaded models (segmentation, FBANK, embedding, PLDA projection) and the
// PLDA psi vector, fetched once into the model cache.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "vornic/hub/download_utils.h"
#include "vornic/ml/model.h"

namespace vornic {

struct OfflineDiarizerModels {
  std::shared_ptr<Model> segmentationModel;
  std::shared_ptr<Model> fbankModel;
  std::shared_ptr<Model> embeddingModel;
  std::shared_ptr<Model> pldaRhoModel;
  std::vector<double> pldaPsi;
  // Seconds from the first model load to the end of reading the PLDA parameters.
  double compilationDuration = 0;

  // The toolkit's base models folder; the repository folder "speaker-diarization" lives in it.
  static std::filesystem::path defaultModelsDirectory();

  // Downloads what is missing and loads the models in two groups (segmentation, embedding and
  // PLDA on all compute units; FBANK on the CPU only), each with the model store's one retry.
  // `configuration` is accepted for callers of other platforms and does not change the units.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                    const std::optional<ModelConfiguration>& configuration = std::nullopt,
                                    const DownloadUtils::ProgressHandler& progressHandler = {});

  // psi from "plda-parameters.json" in the first of: the folder itself, then its
  // "speaker-diarization", "speaker-diarization-coreml" and "speaker-diarization-offline"
  // sub-folders. Throws OfflineDiarizationError for a missing file or a bad tensor.
  static std::vector<double> readPldaPsi(const std::filesystem::path& directory);

  // Standard Base64; characters outside the alphabet are skipped. Absent when it does not decode.
  static std::optional<std::string> decodeBase64(const std::string& text);
};

}  // namespace vornic
