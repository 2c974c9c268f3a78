#pragma once
// Fetches model repositories from the hub into the per-user cache and loads their models with
// one delete-and-retry.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "vornic/core/error.h"
#include "vornic/hub/http_client.h"
#include "vornic/hub/repo.h"
#include "vornic/ml/model.h"
#include "vornic/ml/model_configuration.h"

namespace vornic::DownloadUtils {

struct DownloadPhase {
  enum class Kind { listing, downloading, compiling };
  Kind kind = Kind::listing;
  int completedFiles = 0;  // downloading
  int totalFiles = 0;      // downloading
  std::string modelName;   // compiling

  static DownloadPhase listing() { return {}; }
  static DownloadPhase downloading(int completedFiles, int totalFiles) {
    return {Kind::downloading, completedFiles, totalFiles, {}};
  }
  static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
  bool operator==(const DownloadPhase&) const = default;
};

// Listing and download cover 0 to 0.5 of fractionCompleted; loading the models 0.5 to 1.
struct DownloadProgress {
  double fractionCompleted = 0;
  DownloadPhase phase;
};

// May be called from any thread.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

struct DownloadConfig {
  // Seconds without any byte moving before a hub request fails.
  double timeout = 1800;
  static DownloadConfig defaultConfig() { return {}; }
};

class HuggingFaceDownloadError : public Error {
 public:
  enum class Kind { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse, unsafePath };

  static HuggingFaceDownloadError rateLimited(int statusCode, const std::string& message);
  static HuggingFaceDownloadError downloadFailed(const std::string& path, const std::string& underlyingDescription);
  static HuggingFaceDownloadError modelNotFound(const std::string& path);
  static HuggingFaceDownloadError htmlErrorResponse(const std::string& path, const std::string& snippet);
  static HuggingFaceDownloadError invalidResponse();
  // A path from the hub or a caller that would land outside the model folder.
  static HuggingFaceDownloadError unsafePath(const std::string& path);

  Kind kind() const { return kind_; }
  int statusCode() const { return statusCode_; }
  const std::string& path() const { return path_; }

 private:
  HuggingFaceDownloadError(Kind kind, std::string description, int statusCode = 0, std::string path = {})
      : Error(std::move(description)), kind_(kind), statusCode_(statusCode), path_(std::move(path)) {}
  Kind kind_;
  int statusCode_;
  std::string path_;
};

// The one hub session of the process: proxies read once, on first use.
class HubSession {
 public:
  explicit HubSession(HttpProxySettings proxy) : proxy_(std::move(proxy)) {}
  const HttpProxySettings& proxy() const { return proxy_; }
  // A GET for `url` as every hub request is built: idle time-out of DownloadConfig, bearer
  // token when one is set, the session's proxies.
  HttpRequest makeRequest(const std::string& url) const;
  // A GET with the session's proxies and idle time-out only (no token), for plain assets.
  HttpRequest makePlainRequest(const std::string& url) const;

 private:
  HttpProxySettings proxy_;
};

const HubSession& sharedSession();

// HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN; an empty value counts.
std::optional<std::string> huggingFaceToken();

// Whether `repoFolder` holds every one of `names` (a folder or a file; with no names, the folder
// itself) and no download left unfinished there. Every model family decides "cached" with this
// one check, so that an interrupted first download goes back to downloadRepo, which completes it.
bool isRepositoryCached(const std::filesystem::path& repoFolder, const std::set<std::string>& names);
// The same for the repository's required names (ModelNames::getRequiredModelNames) in
// directory/repo.folderName. An unfinished download counts when it was of the whole repository
// or of what is asked: a variant's is ignored by a check of another variant, not by a check
// without a variant.
bool isRepositoryCached(Repo repo, const std::filesystem::path& directory,
                        const std::optional<std::string>& variant = std::nullopt);

// Lists the repository (or its sub-folder), downloads each missing file the family needs into
// directory/repo.folderName, and checks that every required file is there.
void downloadRepo(Repo repo, const std::filesystem::path& directory,
                  const std::optional<std::string>& variant = std::nullopt,
                  const ProgressHandler& progressHandler = {});

using LoadedModels = std::map<std::string, std::shared_ptr<Model>>;

// One attempt of loadModels, without the retry: makes sure the repository is cached (fetching
// it when a required file or a named model is missing: a named model the catalogue does not
// require is fetched with the required files) and loads the named models. A named model the
// hub does not list fails with HuggingFaceDownloadError::modelNotFound.
LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                            ComputeUnits computeUnits = ComputeUnits::all,
                            const std::optional<std::string>& variant = std::nullopt,
                            const ProgressHandler& progressHandler = {});

// Makes sure the repository is cached, loads the named models; on a failure tries once more. The
// model that failed its check or its load is fetched again first and takes the place of what is
// there only once complete; after a failed download nothing moves. Nothing is deleted that was
// not replaced, so what was there stays when the second attempt fails. No second attempt is made
// for a name the hub does not list, for models compiled for another runtime, nor once the process
// is exiting.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                        ComputeUnits computeUnits = ComputeUnits::all,
                        const std::optional<std::string>& variant = std::nullopt,
                        const ProgressHandler& progressHandler = {});

// The same with a whole configuration (threads, validation) instead of compute units alone, so
// that what the caller chose reaches the runtime.
LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                            const ModelConfiguration& configuration,
                            const std::optional<std::string>& variant = std::nullopt,
                            const ProgressHandler& progressHandler = {});
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                        const ModelConfiguration& configuration,
                        const std::optional<std::string>& variant = std::nullopt,
                        const ProgressHandler& progressHandler = {});

// Fetches `name` of the repository (a model folder or a file) again and puts it in place of what
// is there only once complete: a folder is fetched whole under a temporary name beside it, on the
// same file system, and takes its place in one step; a file is replaced in one step by its
// download. Whatever fails, what was there stays. A name the hub does not list fails with
// HuggingFaceDownloadError::modelNotFound.
void fetchAgain(Repo repo, const std::filesystem::path& directory, const std::string& name,
                const ProgressHandler& progressHandler = {});

// Copies one folder of the repository, unfiltered, to directory + its full repository path.
void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& directory);

// One hub file into memory, with up to maxAttempts tries and doubling back-off from minBackoff
// seconds. A client error (4xx other than 408 and 429) is not retried. A stop request ends a
// transfer or a back-off wait with HttpError::cancelled.
std::string fetchHuggingFaceFile(const std::string& url, const std::string& description, int maxAttempts = 3,
                                 double minBackoff = 1.0, std::stop_token stopToken = {});

// One authorised GET; the status is not examined.
HttpResponse fetchWithAuth(const std::string& url);

// Removes directory/repo.folderName; never fails.
void clearModelCache(Repo repo, const std::filesystem::path& directory);
// Removes the models directory and the synthesis cache (~/.cache/vornic/Models); never fails.
void clearAllModelCaches();

// Fails with htmlErrorResponse when a reply that should be JSON is an HTML page.
void validateJSONResponse(const std::string& data, const std::string& path);

// A relative path from the hub or a caller, checked: no absolute path, no "." or ".."
// component, no empty component. Throws unsafePath otherwise.
std::filesystem::path checkedRelativePath(const std::string& path);

}  // namespace vornic::DownloadUtils
