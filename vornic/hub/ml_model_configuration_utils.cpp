#include "vornic/hub/ml_model_configuration_utils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vornic::MLModelConfigurationUtils {

ModelConfiguration defaultConfiguration(ComputeUnits computeUnits) {
  ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

std::filesystem::path homeDirectoryFrom(const char* homeVariable, const char* passwordEntryHome) {
  if (homeVariable && *homeVariable) return homeVariable;
  if (passwordEntryHome && *passwordEntryHome) return passwordEntryHome;
  throw std::filesystem::filesystem_error(
      "Cannot find the user's home folder for the models (HOME is unset and the user has no password entry); "
      "set HOME or XDG_DATA_HOME",
      std::make_error_code(std::errc::no_such_file_or_directory));
}

std::filesystem::path userDataDirectory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  const passwd* pw = (home && *home) ? nullptr : getpwuid(getuid());
  return homeDirectoryFrom(home, pw ? pw->pw_dir : nullptr) / ".local" / "share";
}

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
  std::filesystem::path folder = userDataDirectory() / "Vornic" / "Models";
  if (repo) folder /= repo->folderName();
  return folder;
}

}  // namespace vornic::MLModelConfigurationUtils
