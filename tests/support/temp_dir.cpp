/*
 * Creates temporary folders and environment settings that destructors undo, with an exit handler
 * for folders whose owner is not destroyed, and reads and writes whole files. Errors while
 * deleting folders are ignored.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vornic::testing {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp replaces the X characters in place, so it needs this writable string, which then holds
  // the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::vector<std::filesystem::path>& foldersToRemove() {
  static auto* folders = new std::vector<std::filesystem::path>;  // never destroyed: read at exit
  return *folders;
}

void removeFolders() {
  for (const auto& folder : foldersToRemove()) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}
}  // namespace

void removeAtExit(const std::filesystem::path& folder) {
  // The static registers the handler on the first call alone; later folders join the list it walks
  // at exit.
  static const bool registered = std::atexit(removeFolders) == 0;
  (void)registered;
  foldersToRemove().push_back(folder);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied because setenv can invalidate getenv's pointer; had_ tells an empty
  // value from an unset one.
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  // A bare file name has an empty parent, which create_directories would reject.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vornic::testing
