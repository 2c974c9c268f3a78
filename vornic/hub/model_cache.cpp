/*
 * Deletes downloaded models, either one repository's folder under a given directory or both the
 * shared model store and the synthesis cache's "Models" folder, then logs the outcome.
 */
#include <cstdlib>
#include <system_error>

#include "vornic/hub/download_utils.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/repo_files.h"
#include "vornic/hub/user_folders.h"

namespace fs = std::filesystem;

namespace vornic::DownloadUtils {

using namespace detail;

void clearModelCache(Repo repo, const fs::path& directory) { removeQuietly(directory / repo.folderName()); }

void clearAllModelCaches() {
  // Separate codes let the second removal run after the first fails. A missing folder is no error
  // to remove_all.
  std::error_code modelsError, ttsError;
  try {
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), modelsError);
  } catch (const fs::filesystem_error& e) {
    modelsError = e.code();
  }
  try {
    fs::remove_all(UserFolders::synthesisCacheDirectory() / "Models", ttsError);
  } catch (const fs::filesystem_error& e) {
    ttsError = e.code();
  }
  if (modelsError || ttsError) {
    logger().warning("Could not clear every model cache: " + (modelsError ? modelsError : ttsError).message());
    return;
  }
  logger().info("All model caches cleared");
}

}  // namespace vornic::DownloadUtils
