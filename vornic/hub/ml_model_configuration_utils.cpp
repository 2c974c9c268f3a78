/*
 * Joins the per-user model store folder to a repository's own folder name and fills in a starting
 * model configuration; the other two functions forward to UserFolders unchanged.
 */
#include "vornic/hub/ml_model_configuration_utils.h"

#include "vornic/hub/user_folders.h"

namespace vornic::MLModelConfigurationUtils {

ModelConfiguration defaultConfiguration(ComputeUnits computeUnits) {
  ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

std::filesystem::path homeDirectoryFrom(const char* homeVariable, const char* passwordEntryHome) {
  return UserFolders::homeDirectoryFrom(homeVariable, passwordEntryHome);
}

std::filesystem::path userDataDirectory() { return UserFolders::userDataDirectory(); }

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
  std::filesystem::path folder = UserFolders::modelStoreDirectory();
  // Without a repository the result is the folder all repositories share, the one
  // clearAllModelCaches removes.
  if (repo) folder /= repo->folderName();
  return folder;
}

}  // namespace vornic::MLModelConfigurationUtils
