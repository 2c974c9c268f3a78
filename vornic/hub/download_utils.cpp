#include "vornic/hub/download_utils.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vornic/core/app_logger.h"
#include "vornic/core/system_info.h"
#include "vornic/hub/ml_model_configuration_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/model_registry.h"

namespace fs = std::filesystem;

namespace vornic::DownloadUtils {

// --- Errors ---

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode, const std::string& message) {
  return {Kind::rateLimited, "Hugging Face rate limit encountered: " + message, statusCode};
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(const std::string& path,
                                                                  const std::string& underlyingDescription) {
  return {Kind::downloadFailed, "Failed to download " + path + ": " + underlyingDescription, 0, path};
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(const std::string& path) {
  return {Kind::modelNotFound, "Model file not found: " + path, 0, path};
}

HuggingFaceDownloadError HuggingFaceDownloadError::htmlErrorResponse(const std::string& path,
                                                                     const std::string& snippet) {
  return {Kind::htmlErrorResponse,
          "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet, 0,
          path};
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
  return {Kind::invalidResponse, "Received an invalid response from Hugging Face."};
}

HuggingFaceDownloadError HuggingFaceDownloadError::unsafePath(const std::string& path) {
  return {Kind::unsafePath, "Refused a path that leaves the model folder: " + path, 0, path};
}

namespace {

const AppLogger& logger() {
  static const AppLogger log("DownloadUtils");
  return log;
}

std::string httpStatusDescription(long status) { return "HTTP error " + std::to_string(status); }

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return fmt::format("{}-{:08x}-{}", ::getpid(), rd(), counter.fetch_add(1));
}

// A temporary file name beside `target`, so that the final rename stays on one file system.
fs::path temporaryBeside(const fs::path& target) {
  std::string name = ".";
  name += target.filename().string();
  name += ".partial-";
  name += randomSuffix();
  return target.parent_path() / name;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool existsNoFollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Fails when `target` (whose parent exists) resolves outside `root`, symbolic links included.
void requireInside(const fs::path& root, const fs::path& target, const std::string& shownPath) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) throw HuggingFaceDownloadError::unsafePath(shownPath);
  const fs::path resolved = fs::weakly_canonical(target.parent_path(), ec) / target.filename();
  if (ec) throw HuggingFaceDownloadError::unsafePath(shownPath);
  auto b = base.begin();
  auto r = resolved.begin();
  for (; b != base.end(); ++b, ++r) {
    if (b->empty()) continue;
    if (r == resolved.end() || *b != *r) throw HuggingFaceDownloadError::unsafePath(shownPath);
  }
}

struct ListedFile {
  std::string path;
  long long size = -1;
};

// Valid UTF-8 or not: the HTML test only applies to text.
bool isValidUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += extra + 1;
  }
  return true;
}

// First n code points of a UTF-8 text.
std::string prefixCodePoints(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

nlohmann::json parseListing(const std::string& body) {
  nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_array()) throw HuggingFaceDownloadError::invalidResponse();
  for (const auto& item : json) {
    if (!item.is_object()) throw HuggingFaceDownloadError::invalidResponse();
  }
  return json;
}

long long listedSize(const nlohmann::json& item) {
  auto it = item.find("size");
  if (it == item.end()) return -1;
  if (it->is_number_unsigned()) return static_cast<long long>(it->get<unsigned long long>());
  if (it->is_number_integer()) return it->get<long long>();
  return -1;
}

bool isRateLimit(long status) { return status == 429 || status == 503; }

// Downloads `url` to `destination` through a temporary file beside it. The final name only ever
// holds a complete file of the listed size.
void downloadFileInto(const std::string& url, const std::string& hubPath, long long listedBytes,
                      const fs::path& destination, const HttpProgressHandler& onProgress) {
  const fs::path temporary = temporaryBeside(destination);
  HttpResponse response;
  try {
    response = HttpClient::download(sharedSession().makeRequest(url), temporary, onProgress);
  } catch (...) {
    removeQuietly(temporary);
    throw;
  }
  if (isRateLimit(response.statusCode)) {
    removeQuietly(temporary);
    throw HuggingFaceDownloadError::rateLimited(static_cast<int>(response.statusCode),
                                                "Rate limited while downloading " + hubPath);
  }
  if (!response.isSuccess()) {
    removeQuietly(temporary);
    throw HuggingFaceDownloadError::downloadFailed(hubPath, httpStatusDescription(response.statusCode));
  }
  std::error_code ec;
  const auto received = fs::file_size(temporary, ec);
  if (ec || (listedBytes > 0 && static_cast<long long>(received) != listedBytes)) {
    removeQuietly(temporary);
    throw HuggingFaceDownloadError::downloadFailed(
        hubPath, fmt::format("expected {} bytes but received {}", listedBytes, ec ? 0 : received));
  }
  if (existsNoFollow(destination)) removeQuietly(destination);
  fs::rename(temporary, destination, ec);
  if (ec) {
    removeQuietly(temporary);
    throw fs::filesystem_error("cannot move the downloaded file into place", temporary, destination, ec);
  }
}

// After a failed file, folders made for it that hold nothing would pass for a cached model.
void pruneEmptyFolders(fs::path folder, const fs::path& stop) {
  std::error_code ec;
  while (!folder.empty() && folder != stop && folder.native().size() > stop.native().size()) {
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || !fs::is_empty(folder, ec) || ec) return;
    if (!fs::remove(folder, ec) || ec) return;
    folder = folder.parent_path();
  }
}

void createEmptyFile(const fs::path& p) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw fs::filesystem_error("cannot create file", p, std::make_error_code(std::errc::io_error));
  }
}

}  // namespace

// --- Session and token ---

HttpRequest HubSession::makePlainRequest(const std::string& url) const {
  HttpRequest request;
  request.url = url;
  request.connectTimeoutSeconds = DownloadConfig::defaultConfig().timeout;
  request.idleTimeoutSeconds = DownloadConfig::defaultConfig().timeout;
  request.proxy = proxy_;
  return request;
}

HttpRequest HubSession::makeRequest(const std::string& url) const {
  HttpRequest request = makePlainRequest(url);
  if (auto token = huggingFaceToken()) request.headers.emplace_back("Authorization", "Bearer " + *token);
  return request;
}

const HubSession& sharedSession() {
  // The proxies of the environment apply from the first hub request on, for the process.
  static const HubSession session(ModelRegistry::configureProxySettings().value_or(HttpProxySettings::direct()));
  return session;
}

std::optional<std::string> huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (const char* v = std::getenv(name)) return std::string(v);
  }
  return std::nullopt;
}

// --- Checks ---

void validateJSONResponse(const std::string& data, const std::string& path) {
  if (!isValidUTF8(data)) return;
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t begin = 0, end = data.size();
  while (begin < end && isSpace(data[begin])) ++begin;
  while (end > begin && isSpace(data[end - 1])) --end;
  const std::string trimmed = data.substr(begin, end - begin);
  std::string lowered = trimmed;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (startsWith(trimmed, "<") || lowered.find("<!doctype html") != std::string::npos) {
    throw HuggingFaceDownloadError::htmlErrorResponse(path, prefixCodePoints(trimmed, 100));
  }
}

fs::path checkedRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
    throw HuggingFaceDownloadError::unsafePath(path);
  }
  fs::path out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") throw HuggingFaceDownloadError::unsafePath(path);
    out /= part;
    start = slash + 1;
  }
  return out;
}

// --- Repository download ---

namespace {

struct ListingEntry {
  std::string path;
  bool isDirectory = false;
  long long size = -1;
};

// One folder's listing from the hub: its files and folders, every path checked to stay inside
// the repository folder (a hostile listing must not reach outside it).
std::vector<ListingEntry> listHubFolder(Repo repo, const std::string& treePath, const std::string& folder,
                                        const std::string& rateLimitMessage) {
  const std::string url = ModelRegistry::apiModels(repo.remotePath(), treePath);
  const HttpResponse response = HttpClient::send(sharedSession().makeRequest(url));
  if (isRateLimit(response.statusCode)) {
    throw HuggingFaceDownloadError::rateLimited(static_cast<int>(response.statusCode), rateLimitMessage);
  }
  validateJSONResponse(response.body, folder);
  const nlohmann::json listing = parseListing(response.body);
  std::vector<ListingEntry> entries;
  for (const auto& item : listing) {
    auto p = item.find("path");
    auto t = item.find("type");
    if (p == item.end() || t == item.end() || !p->is_string() || !t->is_string()) continue;
    const std::string path = p->get<std::string>();
    const std::string type = t->get<std::string>();
    if (type != "directory" && type != "file") continue;
    checkedRelativePath(path);
    entries.push_back({path, type == "directory", listedSize(item)});
  }
  return entries;
}

}  // namespace


void downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                  const ProgressHandler& progressHandler) {
  logger().info("Downloading " + repo.folderName() + " from HuggingFace...");
  const fs::path repoFolder = directory / repo.folderName();
  fs::create_directories(repoFolder);

  const auto required = ModelNames::getRequiredModelNames(repo, variant);
  for (const auto& name : required) checkedRelativePath(name);
  const std::optional<std::string> subPath = repo.subPath();

  std::vector<std::string> patterns;
  for (const auto& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
  auto matchesPattern = [&](const std::string& p) {
    if (patterns.empty()) return true;
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& q) { return startsWith(p, q); });
  };
  auto leadsToPattern = [&](const std::string& p) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& q) { return startsWith(p, q) || startsWith(q, p + "/"); });
  };

  auto report = [&](double fraction, DownloadPhase phase) {
    if (progressHandler) progressHandler(DownloadProgress{fraction, std::move(phase)});
  };

  std::vector<ListedFile> files;
  std::set<std::string> visited;
  report(0.0, DownloadPhase::listing());

  std::function<void(const std::string&)> listDirectory = [&](const std::string& folder) {
    visited.insert(folder);
    for (const auto& entry : listHubFolder(repo, folder.empty() ? "tree/main" : "tree/main/" + folder, folder,
                                           "Rate limited while listing files")) {
      const std::string& path = entry.path;
      if (entry.isDirectory) {
        // Only children of the listed folder, each once: a listing cannot loop the walk.
        if (!folder.empty() && !startsWith(path, folder + "/")) continue;
        if (visited.count(path)) continue;
        bool descend;
        if (subPath) {
          descend = path == *subPath || startsWith(path, *subPath + "/") || leadsToPattern(path);
        } else {
          descend = patterns.empty() || leadsToPattern(path);
        }
        if (descend) listDirectory(path);
      } else {
        bool take;
        if (subPath) {
          const bool inside = startsWith(path, *subPath + "/");
          if (endsWith(path, ".json") || endsWith(path, ".model")) {
            take = inside;
          } else {
            take = inside && (matchesPattern(path) || endsWith(path, ".bin"));
          }
        } else {
          take = matchesPattern(path) || endsWith(path, ".json") || endsWith(path, ".txt");
        }
        if (take) files.push_back({path, entry.size});
      }
    }
  };
  listDirectory(subPath.value_or(""));

  const int count = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(count) + " files to download");

  long long totalBytes = 0;
  for (const auto& f : files) totalBytes += std::max(f.size, 0LL);
  long long doneBytes = 0;

  for (int i = 0; i < count; ++i) {
    const auto& [hubPath, size] = files[i];
    std::string localPath = hubPath;
    if (subPath && startsWith(hubPath, *subPath + "/")) localPath = hubPath.substr(subPath->size() + 1);
    const fs::path destination = repoFolder / checkedRelativePath(localPath);
    if (existsNoFollow(destination)) {
      doneBytes += std::max(size, 0LL);
      continue;
    }
    // Checked before any folder is made: a link in the cache must not lead the writes out.
    requireInside(repoFolder, destination, hubPath);
    fs::create_directories(destination.parent_path());
    if (size == 0) {
      createEmptyFile(destination);
      continue;
    }
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), HttpClient::percentEncodePath(hubPath));
    HttpProgressHandler onBytes;
    if (progressHandler && totalBytes >= 1) {
      onBytes = [&, i](int64_t written, int64_t) {
        const double fraction = std::min(0.5 * static_cast<double>(doneBytes + written) / totalBytes, 0.5);
        report(fraction, DownloadPhase::downloading(i, count));
      };
    }
    try {
      downloadFileInto(url, hubPath, size, destination, onBytes);
    } catch (...) {
      pruneEmptyFolders(destination.parent_path(), repoFolder);
      throw;
    }

    doneBytes += std::max(size, 0LL);
    if ((i + 1) % 10 == 0 || i == count - 1) {
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
    }
    const double fraction = totalBytes >= 1 ? 0.5 * static_cast<double>(doneBytes) / totalBytes
                                            : 0.5 * static_cast<double>(i + 1) / count;
    report(fraction, DownloadPhase::downloading(i + 1, count));
  }

  for (const auto& name : required) {
    if (!existsNoFollow(repoFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger().info("Downloaded all required models for " + repo.folderName());
}

// --- Load with one retry ---

namespace {

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                            ComputeUnits computeUnits, const std::optional<std::string>& variant,
                            const ProgressHandler& progressHandler) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  const fs::path repoFolder = directory / repo.folderName();
  const auto required = ModelNames::getRequiredModelNames(repo, variant);

  const bool missing = std::any_of(required.begin(), required.end(),
                                   [&](const std::string& n) { return !existsNoFollow(repoFolder / n); });
  if (missing) {
    logger().info("Models not found in cache at " + repoFolder.string());
    downloadRepo(repo, directory, variant, progressHandler);
  } else {
    logger().info("Found " + repo.folderName() + " locally, no download needed");
    if (progressHandler) progressHandler(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)});
  }

  const ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
  LoadedModels result;
  const size_t n = modelNames.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = modelNames[i];
    const fs::path folder = repoFolder / name;
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (ec || status.type() == fs::file_type::not_found) {
      throw ModelError(ModelError::Kind::fileMissing, "Model file not found: " + name);
    }
    if (status.type() != fs::file_type::directory) {
      throw ModelError(ModelError::Kind::corruptModel, "Model path is not a directory: " + name);
    }
    if (!fs::exists(folder / Model::kDescriptionFileName, ec)) {
      logger().error("Missing coremldata.bin in " + name);
      throw ModelError(ModelError::Kind::corruptModel, "Missing coremldata.bin in model: " + name);
    }
    if (progressHandler) {
      progressHandler(DownloadProgress{0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
                                       DownloadPhase::compiling(name)});
    }
    const auto start = std::chrono::steady_clock::now();
    auto model = Model::load(folder, configuration);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result[name] = std::move(model);
    logger().info(fmt::format("Compiled model {} in {:.2f} ms :: {}", name, ms, SystemInfo::summary()));
  }
  if (progressHandler) progressHandler(DownloadProgress{1.0, DownloadPhase::compiling("")});
  return result;
}

}  // namespace

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        ComputeUnits computeUnits, const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler) {
  SystemInfo::logOnce(logger());
  // A bad name is the caller's fault: refuse it before anything is fetched or deleted.
  for (const auto& name : modelNames) checkedRelativePath(name);
  for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) checkedRelativePath(name);

  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
  } catch (...) {
    logger().warning("First load failed: " + describe(std::current_exception()));
  }
  logger().info("Deleting cache and re-downloading\u2026");

  // Keep the old folder aside until the second attempt succeeds: when the hub cannot be
  // reached, the models that were there must not be lost.
  const fs::path repoFolder = directory / repo.folderName();
  std::optional<fs::path> aside;
  if (existsNoFollow(repoFolder)) {
    const fs::path candidate = temporaryBeside(repoFolder);
    std::error_code ec;
    fs::rename(repoFolder, candidate, ec);
    if (ec) {
      removeQuietly(repoFolder);
    } else {
      aside = candidate;
    }
  }
  try {
    LoadedModels result = loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler);
    if (aside) removeQuietly(*aside);
    return result;
  } catch (...) {
    if (aside) {
      removeQuietly(repoFolder);
      std::error_code ec;
      fs::rename(*aside, repoFolder, ec);
      if (ec) logger().error("Could not restore " + repoFolder.string() + ": " + ec.message());
    }
    throw;
  }
}

// --- Folder download ---

void downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& directory) {
  if (!subdirectory.empty()) checkedRelativePath(subdirectory);
  std::vector<ListedFile> files;
  std::set<std::string> visited;

  std::function<void(const std::string&)> listFiles = [&](const std::string& folder) {
    visited.insert(folder);
    for (const auto& entry : listHubFolder(repo, "tree/main/" + folder, folder,
                                           "Rate limited while listing files in " + folder)) {
      if (entry.isDirectory) {
        if (!folder.empty() && !startsWith(entry.path, folder + "/")) continue;
        if (!visited.count(entry.path)) listFiles(entry.path);
      } else {
        files.push_back({entry.path, entry.size});
      }
    }
  };
  listFiles(subdirectory);

  const size_t count = files.size();
  logger().info("Found " + std::to_string(count) + " files in " + subdirectory);
  for (size_t i = 0; i < count; ++i) {
    const auto& [path, size] = files[i];
    const fs::path destination = directory / checkedRelativePath(path);
    if (existsNoFollow(destination)) continue;
    requireInside(directory, destination, path);
    fs::create_directories(destination.parent_path());
    if (size == 0) {
      createEmptyFile(destination);
      continue;
    }
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), HttpClient::percentEncodePath(path));
    try {
      downloadFileInto(url, path, size, destination, {});
    } catch (...) {
      pruneEmptyFolders(destination.parent_path(), directory);
      throw;
    }
    if ((i + 1) % 5 == 0 || i + 1 == count) {
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " " + subdirectory +
                    " files");
    }
  }
  logger().info("Downloaded " + subdirectory + " from " + repo.folderName());
}

// --- Single files ---

std::string fetchHuggingFaceFile(const std::string& url, const std::string& description, int maxAttempts,
                                 double minBackoff) {
  if (maxAttempts < 1) throw std::invalid_argument("maxAttempts must be at least 1");
  if (!std::isfinite(minBackoff) || minBackoff < 0) {
    throw std::invalid_argument("minBackoff must be a finite number of seconds, not negative");
  }
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    bool retryable = true;
    try {
      const HttpResponse response = HttpClient::send(sharedSession().makeRequest(url));
      if (response.isSuccess()) return response.body;
      if (isRateLimit(response.statusCode)) {
        throw HuggingFaceDownloadError::rateLimited(static_cast<int>(response.statusCode),
                                                    "HTTP " + std::to_string(response.statusCode));
      }
      // A client error will not change by asking again (timeouts and rate limits aside).
      const long s = response.statusCode;
      retryable = !(s >= 400 && s <= 499 && s != 408 && s != 429);
      throw HuggingFaceDownloadError::invalidResponse();
    } catch (const HttpError& e) {
      retryable = retryable && e.kind() != HttpError::Kind::invalidURL && e.kind() != HttpError::Kind::cancelled;
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (attempt >= maxAttempts || !retryable) std::rethrow_exception(failure);
    const double delay = minBackoff * std::pow(2.0, attempt - 1);
    logger().warning(fmt::format("Download attempt {} for {} failed: {}. Retrying in {:.1f}s.", attempt, description,
                                 describe(failure), delay));
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
}

HttpResponse fetchWithAuth(const std::string& url) { return HttpClient::send(sharedSession().makeRequest(url)); }

// --- Cache clearing ---

void clearModelCache(Repo repo, const fs::path& directory) { removeQuietly(directory / repo.folderName()); }

void clearAllModelCaches() {
  std::error_code modelsError, ttsError;
  fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), modelsError);
  const char* home = std::getenv("HOME");
  const fs::path ttsModels = fs::path(home ? home : "") / ".cache" / "vornic" / "Models";
  if (home && *home) fs::remove_all(ttsModels, ttsError);
  if (modelsError || ttsError) {
    logger().warning("Could not clear every model cache: " + (modelsError ? modelsError : ttsError).message());
    return;
  }
  logger().info("All model caches cleared");
}

}  // namespace vornic::DownloadUtils
