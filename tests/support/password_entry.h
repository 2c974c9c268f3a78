#pragma once
// Stands in for the current user's password entry while it lives, so that tests of the home
// lookup never read or write the real home of the user running them.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "vornic/hub/user_folders.h"

namespace vornic::testing {

class ScopedPasswordEntry {
 public:
  // `home` is the entry's home folder; nullopt stands for a user without a password entry.
  explicit ScopedPasswordEntry(std::optional<std::string> home) {
    UserFolders::setPasswordEntryLookupForTesting([home = std::move(home)] { return home; });
  }
  ~ScopedPasswordEntry() { UserFolders::setPasswordEntryLookupForTesting({}); }
  ScopedPasswordEntry(const ScopedPasswordEntry&) = delete;
  ScopedPasswordEntry& operator=(const ScopedPasswordEntry&) = delete;
};

// Runs in another working folder while it lives.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace vornic::testing
