#include "vornic/hub/repo_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <system_error>

#include "vornic/hub/model_registry.h"

namespace fs = std::filesystem;

namespace vornic::DownloadUtils::detail {

const AppLogger& logger() {
  static const AppLogger log("DownloadUtils");
  return log;
}

namespace {

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return fmt::format("{}-{:08x}-{}", ::getpid(), rd(), counter.fetch_add(1));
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

}  // namespace

std::string httpStatusDescription(long status) { return "HTTP error " + std::to_string(status); }

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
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

}  // namespace vornic::DownloadUtils::detail
