/*
 * Gets the segmentation and embedding models, either by name through the model store or from two
 * local paths, and returns them with the seconds this took. The directory-based load() and
 * downloadIfNeeded() both end in download(), so they fetch missing files too. Both ways of loading
 * run inside an ExitRule::ModelWork.
 */
#include "vornic/diarizer/chunked/diarizer_models.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/core/diarizer_error.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/repo.h"
#include "vornic/diarizer/core/caller_handler.h"

namespace vornic {

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() {
  // Never destroyed: a load that exit waits for may still read it while exit destroys static objects.
  static const auto* names = new std::set<std::string>{std::string(ModelNames::Diarizer::segmentationFile),
                                                       std::string(ModelNames::Diarizer::embeddingFile)};
  return *names;
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

ModelConfiguration DiarizerModels::defaultConfiguration() {
  // Only the variable's presence counts: "CI" set to an empty or false value also selects the CPU
  // and Neural Engine.
  const bool ci = std::getenv("CI") != nullptr;
  return MLModelConfigurationUtils::defaultConfiguration(ci ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::all);
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                                        const std::optional<ModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
  const ExitRule::ModelWork work(throwDiarizerExiting);
  return work.run([&]() -> DiarizerModels {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    // Started before the store is asked, so compilationDuration includes any download.
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path folder = directory.value_or(defaultModelsDirectory());
    const ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const std::vector<std::string> names(requiredModelNames().begin(), requiredModelNames().end());
    // The last part of the folder's path is dropped, whatever its name: "/data/x" searches under
    // "/data". A trailing slash changes that, as "/data/x/" has the parent "/data/x".
    auto models = DownloadUtils::loadModels(Repo::diarizer, names, folder.parent_path(), config.computeUnits,
                                            std::nullopt, asCallerCode(progressHandler));
    auto segmentation = models.find(std::string(ModelNames::Diarizer::segmentationFile));
    auto embedding = models.find(std::string(ModelNames::Diarizer::embeddingFile));
    // Both models are required: a name missing from the result and a null model fail alike, so a
    // caller never gets half a pair from here.
    if (segmentation == models.end() || embedding == models.end() || !segmentation->second || !embedding->second)
      throw DiarizerError::modelDownloadFailed();
    return {segmentation->second, embedding->second, secondsSince(start)};
  });
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                    const std::optional<ModelConfiguration>& configuration,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
  // Fills in the same default that download() would use for an absent directory, so the outcome
  // does not differ from calling it directly.
  return download(directory.value_or(defaultModelsDirectory()), configuration, progressHandler);
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& directory,
                                                const std::optional<ModelConfiguration>& configuration,
                                                const DownloadUtils::ProgressHandler& progressHandler) {
  return download(directory, configuration, progressHandler);
}

// Takes each path as given, with no parent folder or repository name involved, and passes the
// whole configuration to the models, not just its compute units. What Model::load throws reaches
// the caller through run().
DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<ModelConfiguration>& configuration) {
  const ExitRule::ModelWork work(throwDiarizerExiting);
  return work.run([&]() -> DiarizerModels {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const auto start = std::chrono::steady_clock::now();
    auto segmentation = Model::load(localSegmentationModel, config);
    // Between the two loads, so that an exit begun during the first does not have to wait for the
    // second as well.
    work.step();
    auto embedding = Model::load(localEmbeddingModel, config);
    return {std::move(segmentation), std::move(embedding), secondsSince(start)};
  });
}

}  // namespace vornic
