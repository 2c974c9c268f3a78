#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <tuple>
#include <vector>

#include "tests/support/password_entry.h"
#include "tests/support/temp_dir.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/user_folders.h"
#include "vornic/hub/model_registry.h"

using namespace vornic;
namespace vt = vornic::testing;

namespace {
struct RegistryEnv {
  vt::ScopedEnv a{"REGISTRY_URL", nullptr};
  vt::ScopedEnv b{"MODEL_REGISTRY_URL", nullptr};
};
std::string invalidText(const std::function<void()>& f) {
  try {
    f();
  } catch (const ModelRegistry::Error& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(ModelRegistry, BaseAddressPrecedence) {
  RegistryEnv env;
  EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
  {
    vt::ScopedEnv second("MODEL_REGISTRY_URL", "http://second.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://second.example");
    vt::ScopedEnv first("REGISTRY_URL", "http://first.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://first.example");
    // Present but empty still counts.
    vt::ScopedEnv empty("REGISTRY_URL", "");
    EXPECT_EQ(ModelRegistry::baseURL(), "");
    EXPECT_EQ(invalidText([] { ModelRegistry::resolveModel("Tessaro/x", "a.json"); }),
              "Invalid URL construction: /Tessaro/x/resolve/main/a.json");
  }
  // A value set in code wins for the rest of the process: check it in a child process.
  EXPECT_EXIT(
      {
        ModelRegistry::setBaseURL("http://custom.example");
        setenv("REGISTRY_URL", "http://env.example", 1);
        std::exit(ModelRegistry::baseURL() == "http://custom.example" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ModelRegistry, AddressShapes) {
  RegistryEnv env;
  const std::string repo = "Tessaro/kokoro-82m-coreml";
  EXPECT_EQ(ModelRegistry::resolveModel(repo, "voices/af.json"),
            "https://huggingface.co/Tessaro/kokoro-82m-coreml/resolve/main/voices/af.json");
  EXPECT_EQ(ModelRegistry::apiModels(repo, "tree/main"),
            "https://huggingface.co/api/models/Tessaro/kokoro-82m-coreml/tree/main");
  EXPECT_EQ(ModelRegistry::resolveDataset("o/d", "x.bin"), "https://huggingface.co/datasets/o/d/resolve/main/x.bin");
  EXPECT_EQ(ModelRegistry::apiDatasets("o/d", "tree/main"), "https://huggingface.co/api/datasets/o/d/tree/main");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "https://huggingface.co/datasets/o/d/resolve/main");
  // Spaces in an unencoded folder are encoded, not refused.
  EXPECT_EQ(ModelRegistry::apiModels("Tessaro/ls-eend-coreml", "tree/main/DIHARD III"),
            "https://huggingface.co/api/models/Tessaro/ls-eend-coreml/tree/main/DIHARD%20III");

  vt::ScopedEnv slash("REGISTRY_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(ModelRegistry::resolveModel(repo, "a"), "http://127.0.0.1:9//Tessaro/kokoro-82m-coreml/resolve/main/a");
  vt::ScopedEnv bad("REGISTRY_URL", "not a url");
  EXPECT_EQ(invalidText([&] { ModelRegistry::apiModels(repo, "tree/main"); }),
            "Invalid URL construction: not a url/api/models/Tessaro/kokoro-82m-coreml/tree/main");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), "not a url/datasets/o/d/resolve/main");
}

TEST(ModelRegistry, ProxySettingsFromLowerCaseVariables) {
  {
    vt::ScopedEnv https("https_proxy", "http://user:secret@proxy.example:8443");
    vt::ScopedEnv http("http_proxy", "http://plain.example:3128");
    vt::ScopedEnv upper("HTTPS_PROXY", "http://ignored.example:1");
    auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->mode, HttpProxySettings::Mode::explicitly);
    ASSERT_TRUE(settings->https && settings->http);
    EXPECT_EQ(settings->https->host, "proxy.example");
    EXPECT_EQ(settings->https->port, 8443);
    EXPECT_EQ(settings->http->host, "plain.example");
    EXPECT_EQ(settings->http->port, 3128);
  }
  {
    vt::ScopedEnv https("https_proxy", nullptr);
    vt::ScopedEnv http("http_proxy", nullptr);
    vt::ScopedEnv upper("HTTPS_PROXY", "http://ignored.example:1");
    EXPECT_FALSE(ModelRegistry::configureProxySettings());
  }
}

// Before: the warning for a bad proxy variable printed it whole, password included.
TEST(ModelRegistry, RejectedProxyIsWarnedWithoutCredentials) {
  for (const std::string bad : {"proxy.example", "http://proxy.example", "http://user:secret@proxy.example"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ModelRegistry::parseProxyURL(bad, "HTTP"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Invalid HTTP proxy URL: "), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("user"), std::string::npos) << log;
  }
  EXPECT_EQ(ModelRegistry::redactCredentials("http://user:secret@proxy.example"), "http://***@proxy.example");
  EXPECT_EQ(ModelRegistry::redactCredentials("http://proxy.example/a@b"), "http://proxy.example/a@b");
  EXPECT_FALSE(ModelRegistry::parseProxyURL("http://proxy.example:1", "SOCKS"));
}

TEST(MLModelConfigurationUtils, ModelsDirectoryFollowsXdgDataHome) {
  vt::ScopedEnv home("HOME", "/home/someone");
  {
    vt::ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/data/xdg/Vornic/Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::kokoro), "/data/xdg/Vornic/Models/kokoro");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetEou160),
              "/data/xdg/Vornic/Models/parakeet-eou-streaming/160ms");
  }
  for (const char* ignored : {static_cast<const char*>(nullptr), "relative/path", ""}) {
    vt::ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/home/someone/.local/share/Vornic/Models");
  }
  // Before: with HOME unset and no password entry the models went under /tmp, where any user
  // could plant a model the service would load.
  EXPECT_EQ(MLModelConfigurationUtils::homeDirectoryFrom(nullptr, "/home/entry"), "/home/entry");
  EXPECT_EQ(MLModelConfigurationUtils::homeDirectoryFrom("", "/home/entry"), "/home/entry");
  EXPECT_EQ(MLModelConfigurationUtils::homeDirectoryFrom("/home/someone", "/home/entry"), "/home/someone");
  for (const char* entry : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_THROW(MLModelConfigurationUtils::homeDirectoryFrom(nullptr, entry), std::filesystem::filesystem_error);
  }
  const auto configuration = MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

// The cache roots were worked out in several places, one of which fell back to the shared
// temporary folder without a home.
TEST(UserFolders, EveryRootIsBelowTheUsersOwnFolders) {
  vt::ScopedEnv home("HOME", "/home/someone");
  vt::ScopedEnv data("XDG_DATA_HOME", nullptr);
  for (const auto& [value, expected] : std::vector<std::pair<const char*, const char*>>{
           {nullptr, "/home/someone/.cache"}, {"", "/home/someone/.cache"},
           {"relative/cache", "/home/someone/.cache"}, {"/var/cache/someone", "/var/cache/someone"}}) {
    vt::ScopedEnv cache("XDG_CACHE_HOME", value);
    EXPECT_EQ(UserFolders::userCacheDirectory(), expected);
  }
  EXPECT_EQ(UserFolders::modelStoreDirectory(), "/home/someone/.local/share/Vornic/Models");
  EXPECT_EQ(UserFolders::synthesisCacheDirectory(), "/home/someone/.cache/vornic");
}

// Before: a relative HOME was taken as the home folder, so every root resolved against the
// working folder (which may be / or /tmp, writable by others) and a model planted there loaded.
TEST(UserFolders, AHomeThatIsNotAbsoluteIsNoHome) {
  vt::ScopedEnv data("XDG_DATA_HOME", nullptr), cache("XDG_CACHE_HOME", nullptr);
  using Root = std::filesystem::path (*)();
  const std::vector<std::tuple<const char*, Root, const char*>> roots = {
      {"home (the service's transcript watcher)", UserFolders::homeDirectory, ""},
      {"user data", UserFolders::userDataDirectory, ".local/share"},
      {"user cache (the LS-EEND compiled models)", UserFolders::userCacheDirectory, ".cache"},
      {"model store (the VAD and every hub family)", UserFolders::modelStoreDirectory, ".local/share/Vornic/Models"},
      {"synthesis cache", UserFolders::synthesisCacheDirectory, ".cache/vornic"},
  };
  for (const char* home : {"rel", "rel/sub", "./rel", "~", "", static_cast<const char*>(nullptr)}) {
    vt::ScopedEnv variable("HOME", home);
    for (const std::optional<std::string>& entry :
         {std::optional<std::string>("/home/entry"), std::optional<std::string>(), std::optional<std::string>("rel")}) {
      vt::ScopedPasswordEntry passwordEntry(entry);
      const std::string label = std::string("HOME=") + (home ? home : "(unset)") + " entry=" + entry.value_or("(none)");
      for (const auto& [name, root, below] : roots) {
        if (entry == "/home/entry") {
          EXPECT_EQ(root(), *below ? std::filesystem::path("/home/entry") / below : "/home/entry") << label << ": " << name;
        } else {
          EXPECT_THROW(root(), std::filesystem::filesystem_error) << label << ": " << name;
        }
      }
    }
  }
  // The pure rule: the last value that counts and the first that does not.
  EXPECT_EQ(UserFolders::homeDirectoryFrom("/", nullptr), "/");
  EXPECT_EQ(UserFolders::homeDirectoryFrom("h/", "/home/entry"), "/home/entry");
  EXPECT_EQ(UserFolders::homeDirectoryFrom("/h", "/home/entry"), "/h");
  EXPECT_THROW(UserFolders::homeDirectoryFrom("h", "h"), std::filesystem::filesystem_error);

  // The real password entry is read when HOME is unset.
  vt::ScopedEnv unset("HOME", nullptr);
  const passwd* pw = ::getpwuid(::getuid());
  if (pw && pw->pw_dir && *pw->pw_dir == '/') {
    EXPECT_EQ(UserFolders::passwordEntryHome(), std::string(pw->pw_dir));
    EXPECT_EQ(UserFolders::homeDirectory(), pw->pw_dir);
  }
}
