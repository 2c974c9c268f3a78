#include <cstdlib>
#include <system_error>

#include "vornic/hub/download_utils.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/repo_files.h"

namespace fs = std::filesystem;

namespace vornic::DownloadUtils {

using namespace detail;

void clearModelCache(Repo repo, const fs::path& directory) { removeQuietly(directory / repo.folderName()); }

void clearAllModelCaches() {
  std::error_code modelsError, ttsError;
  fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), modelsError);
  const char* home = std::getenv("HOME");
  const fs::path ttsModels = fs::path(home ? home : "") / ".cache" / "vornic" / "Models";
  if (home && *home) fs::remove_all(ttsModels, ttsError);
  if (modelsError || ttsError) {
    logger().warning("Could not clear every model cache: " + (modelsError ? modelsError : ttsError).message());
    return;
  }
  logger().info("All model caches cleared");
}

}  // namespace vornic::DownloadUtils
