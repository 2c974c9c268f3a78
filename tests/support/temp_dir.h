#pragma once
#include <filesystem>
#include <string>

namespace vornic::testing {

// A private temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vornic-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Removes the folder with everything in it as the process exits (after the work exit waits for):
// for a child that ends by exit() from inside a test and so destroys nothing of its own.
void removeAtExit(const std::filesystem::path& folder);

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A private home folder (HOME points at it) for the life of the object; `kokoro` is the
// synthesis model folder inside it.
struct PrivateHome {
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path().c_str()};
  std::filesystem::path kokoro = home.path() / ".cache" / "vornic" / "Models" / "kokoro";
};

// Writes a file with the given bytes.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

}  // namespace vornic::testing
