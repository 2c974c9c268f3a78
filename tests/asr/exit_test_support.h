#pragma once
// Fixture folders for the recognisers' exit tests. Each child of such a test is the test
// program started afresh, and ends by exit(0), which leaves nothing to remove what it made;
// so the test writes the folder once and its children find it through the environment.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "tests/support/guarded_child.h"
#include "tests/support/temp_dir.h"

namespace vornic::asrtest {

class ExitFixtureFolder {
 public:
  // In the test: a new folder that `write` fills. In one of its children: that folder.
  explicit ExitFixtureFolder(const std::function<void(const std::filesystem::path&)>& write) {
    if (testing::inGuardedChild()) {
      const char* inherited = std::getenv(kVariable);
      path_ = inherited ? inherited : "";
      return;
    }
    folder_.emplace("vornic-exit-fixtures");
    path_ = folder_->path();
    write(path_);
    environment_.emplace(kVariable, path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static constexpr const char* kVariable = "VORNIC_EXIT_TEST_FIXTURES";
  std::optional<testing::TempDir> folder_;
  std::optional<testing::ScopedEnv> environment_;
  std::filesystem::path path_;
};

}  // namespace vornic::asrtest
