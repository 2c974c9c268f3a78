#include "vornic/tts/shared/tts_models.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vornic::TtsModels {
namespace {

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::filesystem::filesystem_error("Cannot determine the home folder",
                                          std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

std::filesystem::path getCacheDirectory() {
  std::filesystem::path folder = homeDirectory() / ".cache" / "vornic";
  std::filesystem::create_directories(folder);  // throws the file system's error on failure
  return folder;
}

std::filesystem::path cacheDirectoryURL() { return getCacheDirectory(); }

}  // namespace vornic::TtsModels
