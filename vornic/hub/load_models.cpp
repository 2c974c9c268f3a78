#include <fmt/format.h>

#include <algorithm>
#include <chrono>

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
// One attempt; `downloaded` learns whether the repository had to be fetched.
LoadedModels loadModelsAttempt(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                               const ModelConfiguration& configuration, const std::optional<std::string>& variant,
                               const ProgressHandler& progressHandler, bool* downloaded) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  const fs::path repoFolder = directory / repo.folderName();
  removeAbandonedDownloads(repoFolder);

  if (!isRepositoryCached(repo, directory, variant)) {
    logger().info("Models not found in cache at " + repoFolder.string());
    downloadRepo(repo, directory, variant, progressHandler);
    if (downloaded) *downloaded = true;
  } else {
    logger().info("Found " + repo.folderName() + " locally, no download needed");
    if (progressHandler) progressHandler(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)});
  }

  LoadedModels result;
  const size_t n = modelNames.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = modelNames[i];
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
      progressHandler(DownloadProgress{0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
                                       DownloadPhase::compiling(name)});
    }
    const auto start = std::chrono::steady_clock::now();
    auto model = Model::load(folder, configuration);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result[name] = std::move(model);
    logger().info(fmt::format("Compiled model {} in {:.2f} ms :: {}", name, ms, SystemInfo::summary()));
  }
  if (progressHandler) progressHandler(DownloadProgress{1.0, DownloadPhase::compiling("")});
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

  try {
    return loadModelsOnce(repo, modelNames, directory, configuration, variant, progressHandler);
  } catch (const ModelError& e) {
    // The hub would serve the same folder again: no delete-and-retry.
    if (e.kind() == ModelError::Kind::unsupportedFormat) {
      logger().error(e.what());
      throw;
    }
    logger().warning("First load failed: " + describe(std::current_exception()));
  } catch (...) {
    logger().warning("First load failed: " + describe(std::current_exception()));
  }
  logger().info("Deleting cache and re-downloading\u2026");

  // Keep the old folder aside until the second attempt succeeds: when the hub cannot be
  // reached, the models that were there must not be lost. Its name and a lock say that this
  // process keeps it, so that the next start removes it when this one is killed meanwhile.
  const fs::path repoFolder = directory / repo.folderName();
  std::optional<fs::path> aside;
  TemporaryNames::Claim asideClaim;
  if (existsNoFollow(repoFolder)) {
    std::error_code ec;
    try {
      asideClaim = PrivateTemporaryFile::claimNameBeside(repoFolder);
      fs::rename(repoFolder, asideClaim.path(), ec);
    } catch (const fs::filesystem_error& e) {
      ec = e.code();
    }
    if (ec) {
      removeQuietly(repoFolder);
    } else {
      aside = asideClaim.path();
    }
  }
  bool downloaded = false;
  // Only the variant asked for was fetched again: the rest of the folder comes back.
  const auto keepTheRest = [&] {
    restoreSetAside(repo, variant, *aside, repoFolder);
    removeQuietly(*aside);
  };
  try {
    LoadedModels result =
        loadModelsAttempt(repo, modelNames, directory, configuration, variant, progressHandler, &downloaded);
    if (aside) keepTheRest();
    return result;
  } catch (...) {
    // A complete new download is kept even when loading it failed: putting the old folder
    // back would make every start download again.
    if (aside && downloaded) {
      keepTheRest();
    } else if (aside) {
      removeQuietly(repoFolder);
      std::error_code ec;
      fs::rename(*aside, repoFolder, ec);
      if (ec) logger().error("Could not restore " + repoFolder.string() + ": " + ec.message());
    }
    throw;
  }
}

}  // namespace vornic::DownloadUtils
