/*
 * Finds, fetches and loads the four models and the vocabulary of the Japanese recogniser.
 * Downloading returns early when the folder is already complete; otherwise it runs the shared
 * loader for its effect on the cache and discards the loaded models. Loading runs that loader
 * again, picks the models out by file name and adds the vocabulary, so the result is either
 * complete or an exception. Each stage is model work of its own, with its own error for a process
 * that is exiting.
 */
#include "vornic/asr/additional/tdt_ja_models.h"

#include <string>
#include <vector>

#include "vornic/asr/additional/bundle_files.h"
#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/parakeet/caller_progress.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/model_names.h"

namespace vornic {

namespace fs = std::filesystem;

namespace {

// Never destroyed: a load that exit waits for may still use them while exit destroys static
// objects.
const AppLogger& logger() {
  static const auto* instance = new AppLogger("TdtJaModels");
  return *instance;
}

// The order is fixed: load() takes preprocessor, encoder, decoder and joint by their positions 0
// to 3.
const std::vector<std::string>& modelFiles() {
  static const auto* files = new std::vector<std::string>{
      std::string(ModelNames::TDTJa::preprocessorFile), std::string(ModelNames::TDTJa::encoderFile),
      std::string(ModelNames::TDTJa::decoderFile), std::string(ModelNames::TDTJa::jointFile)};
  return *files;
}

}  // namespace

ModelConfiguration TdtJaModels::defaultConfiguration() {
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

fs::path TdtJaModels::defaultCacheDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetTdtJa);
}

bool TdtJaModels::modelsExist(const fs::path& folder) {
  ModelNames::NameSet names(modelFiles().begin(), modelFiles().end());
  // The vocabulary is not in modelFiles(), since it is not a model to load, yet a folder without
  // it must not pass as complete.
  names.insert("vocab.json");
  return DownloadUtils::isRepositoryCached(folder, names);
}

fs::path TdtJaModels::download(const std::optional<fs::path>& to, bool force,
                               const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelDownloadExiting);
  return work.run([&] {
    const fs::path folder = to ? *to : defaultCacheDirectory();
    logger().info("Preparing TDT ja (Japanese) models at: " + folder.string());
    const Repo repo = Repo::parakeetTdtJa;
    // A forced download skips the presence check and removes the stored models first, so the
    // loader below cannot simply find the old ones.
    if (force) {
      detail::removeBundleFolder(detail::storageFolder(folder, repo.folderName()),
                                 {modelFiles().begin(), modelFiles().end()});
    } else if (modelsExist(folder)) {
      logger().info("TDT ja models already present at: " + folder.string());
      return folder;
    }
    (void)DownloadUtils::loadModels(repo, modelFiles(), folder.parent_path(), ComputeUnits::cpuAndNeuralEngine,
                                    std::nullopt, asCallerCode(progressHandler));
    logger().info("Successfully downloaded TDT ja models");
    return folder;
  });
}

TdtJaModels TdtJaModels::load(const fs::path& folder, const std::optional<ModelConfiguration>& configuration,
                              const AsrProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] {
    logger().info("Loading TDT ja (Japanese) models from: " + folder.string());
    TdtJaModels models;
    // A given configuration replaces the default as a whole; the two are not merged field by
    // field.
    models.configuration = configuration ? *configuration : defaultConfiguration();
    // The loader is given the parent and adds the repository's folder name itself: for
    // "/models/parakeet-tdt-ja" it gets "/models". The caller's handler is wrapped because it is
    // foreign code running within model work.
    const auto loaded = DownloadUtils::loadModels(Repo::parakeetTdtJa, modelFiles(), folder.parent_path(),
                                                  models.configuration.computeUnits, std::nullopt, asCallerCode(progressHandler));
    // A name absent from the result gives a null pointer instead of an exception, so the check
    // below can report every such case with one error.
    const auto take = [&loaded](const std::string& name) -> std::shared_ptr<Model> {
      auto it = loaded.find(name);
      return it == loaded.end() ? nullptr : it->second;
    };
    models.preprocessor = take(modelFiles()[0]);
    models.encoder = take(modelFiles()[1]);
    models.decoder = take(modelFiles()[2]);
    models.joint = take(modelFiles()[3]);
    if (!models.preprocessor || !models.encoder || !models.decoder || !models.joint) {
      throw AsrModelsError::loadingFailed(
          "Failed to load TDT ja models (preprocessor, encoder, decoder, or joint missing)");
    }
    logger().info("Loaded preprocessor, encoder, decoder, and joint for Japanese TDT");
    // Read from `folder` itself, not from its parent, and only once all four models are known to
    // be there.
    models.vocabulary = detail::loadPieceVocabulary(folder);
    logger().info("Loaded TDT ja vocabulary with " + std::to_string(models.vocabulary.size()) + " tokens from " +
                  (folder / "vocab.json").string());
    logger().info("Successfully loaded TDT ja models with " + std::to_string(models.vocabulary.size()) + " tokens");
    return models;
  });
}

TdtJaModels TdtJaModels::downloadAndLoad(const std::optional<fs::path>& to,
                                         const std::optional<ModelConfiguration>& configuration,
                                         const AsrProgressHandler& progressHandler) {
  // The outer work covers both stages, including the moment between them. Passing false for
  // `force` means models already in the cache are reused.
  const ExitRule::ModelWork work(throwModelLoadingExiting);
  return work.run([&] { return load(download(to, false, progressHandler), configuration, progressHandler); });
}

}  // namespace vornic
