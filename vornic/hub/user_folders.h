#pragma once
// Where the toolkit keeps the current user's models and caches. Every folder here belongs to
// the user: when neither the environment nor the password entry names a home folder, the
// lookups fail instead of falling back to a shared folder such as /tmp, where another user
// could plant a model (a TorchScript model is code that runs). A relative folder is no home
// either: it would resolve against the working folder, which may be / or /tmp.
//
// The roots and who takes them:
//   homeDirectory()            the service's transcript watcher (home + ".claude/projects")
//   modelStoreDirectory()      every hub model family, the VAD among them
//   synthesisCacheDirectory()  the synthesis engines
//   userCacheDirectory()       the LS-EEND compiled-model cache (+ "LS-EENDCompiledModels")
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vornic::UserFolders {

// $HOME when absolute, else the password entry's folder when absolute. Throws
// std::filesystem::filesystem_error when neither names one.
std::filesystem::path homeDirectory();

// The pure rule behind homeDirectory(): the variable, else the password entry's folder (either
// may be null; an empty or relative one counts as absent), else the same error.
std::filesystem::path homeDirectoryFrom(const char* homeVariable, const char* passwordEntryHome);

// The home folder of the current user's password entry (getpwuid_r), if there is an entry.
std::optional<std::string> passwordEntryHome();

// Stands in for the password entry in tests: the function returns the entry's home, or nothing
// for a user without an entry. An empty function restores the real lookup.
using PasswordEntryLookup = std::function<std::optional<std::string>()>;
void setPasswordEntryLookupForTesting(PasswordEntryLookup lookup);

// $XDG_DATA_HOME when set and absolute, else home + ".local/share". Throws as homeDirectory().
std::filesystem::path userDataDirectory();

// $XDG_CACHE_HOME when set and absolute, else home + ".cache". Throws as homeDirectory().
std::filesystem::path userCacheDirectory();

// The model store: user data + "Vornic/Models", one folder per repository below it.
std::filesystem::path modelStoreDirectory();

// The synthesis engines' cache: home + ".cache/vornic" (their models lie below "Models").
std::filesystem::path synthesisCacheDirectory();

}  // namespace vornic::UserFolders
