#pragma once
// Where the toolkit keeps the current user's models and caches. Every folder here belongs to
// the user: when neither the environment nor the password entry names a home folder, the
// lookups fail instead of falling back to a shared folder such as /tmp, where another user
// could plant a model (a TorchScript model is code that runs).
#include <filesystem>

namespace vornic::UserFolders {

// $HOME when set and not empty, else the password entry's folder. Throws
// std::filesystem::filesystem_error when neither names one.
std::filesystem::path homeDirectory();

// The pure rule behind homeDirectory(): the variable, else the password entry's folder (either
// may be null), else the same error.
std::filesystem::path homeDirectoryFrom(const char* homeVariable, const char* passwordEntryHome);

// $XDG_DATA_HOME when set and absolute, else home + ".local/share". Throws as homeDirectory().
std::filesystem::path userDataDirectory();

// $XDG_CACHE_HOME when set and absolute, else home + ".cache". Throws as homeDirectory().
std::filesystem::path userCacheDirectory();

// The model store: user data + "Vornic/Models", one folder per repository below it.
std::filesystem::path modelStoreDirectory();

// The synthesis engines' cache: home + ".cache/vornic" (their models lie below "Models").
std::filesystem::path synthesisCacheDirectory();

}  // namespace vornic::UserFolders
