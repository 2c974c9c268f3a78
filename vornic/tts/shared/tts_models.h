#pragma once
// The loaded Kokoro model variants, and where the synthesis engine keeps its files.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/ml/model.h"

namespace vornic {

struct TtsModels {
  using Variant = ModelNames::TTS::Variant;
  using ModelMap = std::map<Variant, std::shared_ptr<Model>>;

  ModelMap kokoroModels;

  TtsModels() = default;
  explicit TtsModels(ModelMap models) : kokoroModels(std::move(models)) {}

  std::set<Variant> availableVariants() const;
  // Null when the variant is not loaded.
  std::shared_ptr<Model> model(Variant variant) const;

  // Makes sure the Kokoro repository is cached below directory + "Models" (the synthesis cache
  // when no directory is given), loads the variants (both when none or an empty set is asked
  // for) and warms each up once, through the model store's load with one delete-and-retry
  // (DownloadUtils::loadModels: a retry fetches again only the model that failed, and moves no
  // other file). Kokoro's model work: once the process is
  // exiting it fails with "Processing failed: Synthesis not started: the process is exiting"
  // before it starts, or before the load or a warm-up, and exit waits for it to end.
  // `from` is not consulted: the files always come from the catalogue's Kokoro repository.
  static TtsModels download(const std::optional<std::set<Variant>>& variants = std::nullopt,
                            const std::string& from = "Tessaro/kokoro-82m-coreml",
                            const std::optional<std::filesystem::path>& directory = std::nullopt,
                            ComputeUnits computeUnits = ComputeUnits::all,
                            const DownloadUtils::ProgressHandler& progressHandler = {});

  // The synthesis cache folder, ~/.cache/vornic, created with any missing parents. Throws
  // std::filesystem::filesystem_error when it cannot be created.
  static std::filesystem::path getCacheDirectory();
  // Same folder; the public name callers outside the engine use.
  static std::filesystem::path cacheDirectoryURL();
  // The folder of the Kokoro models, vocabulary and lexicons inside a cache folder.
  static std::filesystem::path kokoroModelFolder(const std::filesystem::path& cacheDirectory) {
    return cacheDirectory / "Models" / "kokoro";
  }

  static PredictionOptions optimizedPredictionOptions() { return {}; }
};

}  // namespace vornic
