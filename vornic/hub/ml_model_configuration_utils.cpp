#include "vornic/hub/ml_model_configuration_utils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vornic::MLModelConfigurationUtils {

ModelConfiguration defaultConfiguration(ComputeUnits computeUnits) {
  ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

namespace {
std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::temp_directory_path();
}
}  // namespace

std::filesystem::path userDataDirectory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  return homeDirectory() / ".local" / "share";
}

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
  std::filesystem::path folder = userDataDirectory() / "Vornic" / "Models";
  if (repo) folder /= repo->folderName();
  return folder;
}

}  // namespace vornic::MLModelConfigurationUtils
