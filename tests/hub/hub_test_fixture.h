#pragma once
// Shared set-up of the hub tests: a fake hub on 127.0.0.1 that REGISTRY_URL points at, no token
// and no proxy from the environment, and a private models directory.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_hub.h"
#include "tests/support/temp_dir.h"
#include "vornic/hub/download_utils.h"

namespace vornic::hubtest {

namespace vt = vornic::testing;

class HubTest : public ::testing::Test {
 protected:
  std::unique_ptr<vt::FakeHub> hub = std::make_unique<vt::FakeHub>();
  vt::TempDir dir{"vornic-hub"};
  vt::ScopedEnv noCustomRegistry{"MODEL_REGISTRY_URL", nullptr};
  vt::ScopedEnv registry{"REGISTRY_URL", hub->baseURL().c_str()};
  vt::ScopedEnv token1{"HF_TOKEN", nullptr};
  vt::ScopedEnv token2{"HUGGING_FACE_HUB_TOKEN", nullptr};
  vt::ScopedEnv token3{"HUGGINGFACEHUB_API_TOKEN", nullptr};
  // The hub session reads these once per process; keep them out of it.
  vt::ScopedEnv proxy1{"https_proxy", nullptr};
  vt::ScopedEnv proxy2{"http_proxy", nullptr};

  std::filesystem::path models() const { return dir.path() / "Models"; }

  // Writes a repository tree into a local folder and serves it under `repository`.
  void serve(const std::string& repository, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, bytes] : files) hub->addFile(repository, path, bytes);
  }
};

// Collects progress reports from any thread.
struct ProgressLog {
  std::mutex mutex;
  std::vector<DownloadUtils::DownloadProgress> reports;
  DownloadUtils::ProgressHandler handler() {
    return [this](const DownloadUtils::DownloadProgress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
};

// Runs `f` and returns the description of what it threw ("" when nothing).
template <typename F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The kind of the hub error f throws; nullopt when it throws something else or nothing.
template <class F>
std::optional<DownloadUtils::HuggingFaceDownloadError::Kind> hubErrorKind(F&& f) {
  try {
    f();
  } catch (const DownloadUtils::HuggingFaceDownloadError& e) {
    return e.kind();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace vornic::hubtest
