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

// One attempt; `downloaded` learns whether the repository had to be fetched, `failing` which
// named model failed its check or its load.
LoadedModels loadModelsAttempt(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                               const ModelConfiguration& configuration, const std::optional<std::string>& variant,
                               const ProgressHandler& progressHandler, bool* downloaded, std::string* failing) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  const fs::path repoFolder = directory / repo.folderName();
  removeAbandonedDownloads(repoFolder);

  // A model the catalogue does not require (an optional one) is fetched with the required names
  // when it is missing, so that a later start finds it.
  if (!isRepositoryCached(repo, directory, variant) || !holdsEveryModel(repoFolder, modelNames)) {
    logger().info("Models not found in cache at " + repoFolder.string());
    detail::downloadRepo(repo, directory, variant, modelNames, progressHandler);
    if (downloaded) *downloaded = true;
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
  return loadModelsAttempt(repo, modelNames, directory, configuration, variant, progressHandler, nullptr, nullptr);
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
    return loadModelsAttempt(repo, modelNames, directory, configuration, variant, progressHandler, nullptr, &failing);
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
  // Exit cut the attempt short or is under way: a second one would only fail the same way, and
  // what it sets aside must not be left so when the process ends.
  if (ExitRule::hasBegun()) std::rethrow_exception(firstError);
  logger().warning("First load failed: " + describe(firstError));
  logger().info("Deleting cache and re-downloading\u2026");

  // Only what this download covers is set aside: the folder's other variants, the names they
  // share with this one and files placed by hand stay where they are, for starts that load them
  // meanwhile. The copy is kept until the second attempt succeeds, so that the models come back
  // when the hub cannot be reached; its name and a lock say that this process keeps it, so that
  // the next start removes it when this one is killed meanwhile.
  const fs::path repoFolder = directory / repo.folderName();
  const auto required = ModelNames::getRequiredModelNames(repo, variant);
  const auto shared = namesSharedWithOtherVariants(repo, required);
  Scope covered = required;
  covered.insert(modelNames.begin(), modelNames.end());
  std::vector<std::string> moving;
  for (const auto& name : covered)
    if ((!shared.count(name) || name == failing) && existsNoFollow(repoFolder / name)) moving.push_back(name);

  TemporaryNames::Claim aside;
  if (!moving.empty()) {
    try {
      aside = PrivateTemporaryFile::claimNameBeside(repoFolder);
      fs::create_directory(aside.path());
    } catch (const fs::filesystem_error&) {
      // Nowhere to keep the models: they stay, and the first failure stands.
      std::rethrow_exception(firstError);
    }
    for (const auto& name : moving) {
      const fs::path from = repoFolder / name;
      const fs::path to = aside.path() / name;
      std::error_code ec;
      fs::create_directories(to.parent_path(), ec);
      fs::rename(from, to, ec);
      // What cannot be moved would stand in the way of the second download.
      if (ec) removeQuietly(from);
    }
  }
  bool downloaded = false;
  const auto dropSetAside = [&] {
    if (!aside) return;
    removeQuietly(aside.path());
    aside.release();
  };
  try {
    LoadedModels result =
        loadModelsAttempt(repo, modelNames, directory, configuration, variant, progressHandler, &downloaded, nullptr);
    dropSetAside();
    return result;
  } catch (...) {
    // A complete new download is kept even when loading it failed: putting the old models
    // back would make every start download again. Otherwise they come back, beside whatever
    // the second download (or another start) has brought meanwhile.
    if (aside && !downloaded) {
      std::error_code ec;
      fs::create_directories(repoFolder, ec);
      mergeInto(aside.path(), repoFolder);
    }
    dropSetAside();
    throw;
  }
}

}  // namespace vornic::DownloadUtils
