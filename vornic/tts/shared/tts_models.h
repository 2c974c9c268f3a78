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
  // for) and warms each up once. A failed first load moves the repository folder aside and
  // fetches it again once; files the new download does not bring back (voices, lexicons placed
  // by hand) are kept, and the old folder returns when the second attempt fails too.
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
