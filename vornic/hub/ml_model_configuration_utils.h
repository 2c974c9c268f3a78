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

// The user's data folder alone (the base of defaultModelsDirectory). Throws
// std::filesystem::filesystem_error when neither XDG_DATA_HOME, HOME nor the password entry
// names a home folder: a shared folder such as /tmp would let another user plant models.
std::filesystem::path userDataDirectory();

// The home folder from $HOME (when set and not empty), else from the password entry's folder
// (null when there is no entry); throws as userDataDirectory does when neither gives one.
std::filesystem::path homeDirectoryFrom(const char* homeVariable, const char* passwordEntryHome);

}  // namespace vornic::MLModelConfigurationUtils
