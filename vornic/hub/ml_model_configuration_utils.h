#pragma once
// The default model configuration and the per-user models directory.
#include <filesystem>
#include <optional>

#include "vornic/hub/repo.h"
#include "vornic/ml/model_configuration.h"

namespace vornic::MLModelConfigurationUtils {

// Those compute units, low-precision accumulation allowed, everything else default.
ModelConfiguration defaultConfiguration(ComputeUnits computeUnits = ComputeUnits::all);

// The user's data folder ($XDG_DATA_HOME when set and absolute, else ~/.local/share), then
// "Vornic/Models", then the repository's cache folder when one is given. Creates nothing.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

// UserFolders::userDataDirectory() and UserFolders::homeDirectoryFrom() (vornic/hub/user_folders.h),
// under the names the model store's callers know.
std::filesystem::path userDataDirectory();
std::filesystem::path homeDirectoryFrom(const char* homeVariable, const char* passwordEntryHome);

}  // namespace vornic::MLModelConfigurationUtils
