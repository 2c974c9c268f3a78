#include "vornic/hub/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace vornic::UserFolders {

namespace {
const char* absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value == '/' ? value : nullptr;
}
}  // namespace

fs::path homeDirectoryFrom(const char* homeVariable, const char* passwordEntryHome) {
  if (homeVariable && *homeVariable) return homeVariable;
  if (passwordEntryHome && *passwordEntryHome) return passwordEntryHome;
  throw fs::filesystem_error(
      "Cannot find the user's home folder for the models (HOME is unset and the user has no password entry); "
      "set HOME or XDG_DATA_HOME",
      std::make_error_code(std::errc::no_such_file_or_directory));
}

fs::path homeDirectory() {
  const char* home = std::getenv("HOME");
  const passwd* pw = (home && *home) ? nullptr : getpwuid(getuid());
  return homeDirectoryFrom(home, pw ? pw->pw_dir : nullptr);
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
