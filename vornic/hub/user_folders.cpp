#include "vornic/hub/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace vornic::UserFolders {

namespace {

bool isAbsolute(const char* folder) { return folder && *folder == '/'; }

const char* absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return isAbsolute(value) ? value : nullptr;
}

// Held by pointer: the lock is held only to copy or swap the pointer, never while the caller's
// function is copied, run or destroyed.
std::mutex lookupMutex;
std::shared_ptr<const PasswordEntryLookup>& lookupForTesting() {
  // Never destroyed: read by work exit may wait for.
  static auto* lookup = new std::shared_ptr<const PasswordEntryLookup>;
  return *lookup;
}

// getpwuid_r: several components look the home up from their own threads.
std::optional<std::string> realPasswordEntryHome() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

fs::path homeDirectoryFrom(const char* homeVariable, const char* passwordEntryHome) {
  if (isAbsolute(homeVariable)) return homeVariable;
  if (isAbsolute(passwordEntryHome)) return passwordEntryHome;
  throw fs::filesystem_error(
      "Cannot find the user's home folder for the models (HOME is unset or not absolute and the user has no "
      "password entry with one); set HOME or XDG_DATA_HOME",
      std::make_error_code(std::errc::no_such_file_or_directory));
}

std::optional<std::string> passwordEntryHome() {
  std::shared_ptr<const PasswordEntryLookup> lookup;
  {
    std::lock_guard lock(lookupMutex);
    lookup = lookupForTesting();
  }
  // The caller's code: run with the lock let go.
  if (lookup && *lookup) return (*lookup)();
  return realPasswordEntryHome();
}

void setPasswordEntryLookupForTesting(PasswordEntryLookup lookup) {
  auto replacement = std::make_shared<const PasswordEntryLookup>(std::move(lookup));
  {
    std::lock_guard lock(lookupMutex);
    lookupForTesting().swap(replacement);
  }
  // The one replaced is destroyed here, with the lock let go.
}

fs::path homeDirectory() {
  const char* home = std::getenv("HOME");
  if (isAbsolute(home)) return home;
  const auto entry = passwordEntryHome();
  return homeDirectoryFrom(home, entry ? entry->c_str() : nullptr);
}

fs::path userDataDirectory() {
  if (const char* xdg = absoluteVariable("XDG_DATA_HOME")) return xdg;
  return homeDirectory() / ".local" / "share";
}

fs::path userCacheDirectory() {
  if (const char* xdg = absoluteVariable("XDG_CACHE_HOME")) return xdg;
  return homeDirectory() / ".cache";
}

fs::path modelStoreDirectory() { return userDataDirectory() / "Vornic" / "Models"; }

fs::path synthesisCacheDirectory() { return homeDirectory() / ".cache" / "vornic"; }

}  // namespace vornic::UserFolders
