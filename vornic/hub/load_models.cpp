#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "vornic/core/exit_rule.h"
#include "vornic/core/private_temporary_file.h"
#include "vornic/core/system_info.h"
#include "vornic/core/temporary_names.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/repo_files.h"

namespace fs = std::filesystem;

namespace vornic::DownloadUtils {

using namespace detail;

namespace {

bool holdsEveryModel(const fs::path& repoFolder, const std::vector<std::string>& modelNames) {
  return std::all_of(modelNames.begin(), modelNames.end(),
                     [&](const std::string& name) { return existsNoFollow(repoFolder / name); });
}

// One attempt; `failing` learns which named model failed its check or its load (none when the
// attempt failed before, in the download).
LoadedModels loadModelsAttempt(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                               const ModelConfiguration& configuration, const std::optional<std::string>& variant,
                               const ProgressHandler& progressHandler, std::string* failing) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  const fs::path repoFolder = directory / repo.folderName();
  removeAbandonedDownloads(repoFolder);

  // A model the catalogue does not require (an optional one) is fetched with the required names
  // when it is missing, so that a later start finds it.
  if (!isRepositoryCached(repo, directory, variant) || !holdsEveryModel(repoFolder, modelNames)) {
    logger().info("Models not found in cache at " + repoFolder.string());
    detail::downloadRepo(repo, directory, variant, modelNames, progressHandler);
  } else {
    logger().info("Found " + repo.folderName() + " locally, no download needed");
    if (progressHandler)
      ExitRule::callerCode([&] { progressHandler(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)}); });
  }

  LoadedModels result;
  const size_t n = modelNames.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = modelNames[i];
    if (failing) *failing = name;
    const fs::path folder = repoFolder / name;
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (ec || status.type() == fs::file_type::not_found) {
      throw ModelError(ModelError::Kind::fileMissing, "Model file not found: " + name);
    }
    if (status.type() != fs::file_type::directory) {
      throw ModelError(ModelError::Kind::corruptModel, "Model path is not a directory: " + name);
    }
    if (!fs::exists(folder / Model::kDescriptionFileName, ec)) {
      logger().error("Missing coremldata.bin in " + name);
      throw ModelError(ModelError::Kind::corruptModel, "Missing coremldata.bin in model: " + name);
    }
    if (progressHandler) {
      ExitRule::callerCode([&] {
        progressHandler(DownloadProgress{0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
                                         DownloadPhase::compiling(name)});
      });
    }
    // A step of the caller's work: once exit has begun no further model is loaded.
    if (ExitRule::hasBegun()) throw ExitRule::ExitingError();
    const auto start = std::chrono::steady_clock::now();
    auto model = Model::load(folder, configuration);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result[name] = std::move(model);
    logger().info(fmt::format("Compiled model {} in {:.2f} ms :: {}", name, ms, SystemInfo::summary()));
  }
  if (failing) failing->clear();
  if (progressHandler) ExitRule::callerCode([&] { progressHandler(DownloadProgress{1.0, DownloadPhase::compiling("")}); });
  return result;
}

}  // namespace

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                            ComputeUnits computeUnits, const std::optional<std::string>& variant,
                            const ProgressHandler& progressHandler) {
  return loadModelsOnce(repo, modelNames, directory, MLModelConfigurationUtils::defaultConfiguration(computeUnits),
                        variant, progressHandler);
}

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                            const ModelConfiguration& configuration, const std::optional<std::string>& variant,
                            const ProgressHandler& progressHandler) {
  return loadModelsAttempt(repo, modelNames, directory, configuration, variant, progressHandler, nullptr);
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        ComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler) {
  return loadModels(repo, modelNames, directory, MLModelConfigurationUtils::defaultConfiguration(computeUnits), variant,
                    progressHandler);
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        const ModelConfiguration& configuration, const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler) {
  SystemInfo::logOnce(logger());
  // A bad name is the caller's fault: refuse it before anything is fetched or deleted.
  for (const auto& name : modelNames) checkedRelativePath(name);
  for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) checkedRelativePath(name);

  std::string failing;
  std::exception_ptr firstError;
  try {
    return loadModelsAttempt(repo, modelNames, directory, configuration, variant, progressHandler, &failing);
  } catch (const ModelError& e) {
    // The hub would serve the same folder again: no delete-and-retry.
    if (e.kind() == ModelError::Kind::unsupportedFormat) {
      logger().error(e.what());
      throw;
    }
    firstError = std::current_exception();
  } catch (const HuggingFaceDownloadError& e) {
    // The hub does not list the name: a second download cannot bring it.
    if (e.kind() == HuggingFaceDownloadError::Kind::modelNotFound) throw;
    firstError = std::current_exception();
  } catch (...) {
    firstError = std::current_exception();
  }
  // Exit cut the attempt short or is under way: a second one would only fail the same way.
  if (ExitRule::hasBegun()) std::rethrow_exception(firstError);
  logger().warning("First load failed: " + describe(firstError));
  logger().info("Deleting cache and re-downloading\u2026");

  // Only the model that failed its check or its load is fetched again, and it takes the place of
  // what is there only once complete: every file stays where starts of other processes load it
  // meanwhile, and where it was when the hub cannot be reached or the process is killed. A failed
  // download moves nothing: a download never leaves a partial name, so what is in place is whole
  // and the second attempt fetches only what is missing.
  if (!failing.empty() && existsNoFollow(directory / repo.folderName() / failing)) {
    try {
      fetchAgain(repo, directory, failing, progressHandler);
    } catch (const PlacementError& e) {
      // The new copy could not take the old one's place: the old one stays, and so does the
      // first failure.
      logger().warning(std::string("Could not replace ") + failing + ": " + e.what());
      std::rethrow_exception(firstError);
    }
  }
  return loadModelsAttempt(repo, modelNames, directory, configuration, variant, progressHandler, nullptr);
}

}  // namespace vornic::DownloadUtils
