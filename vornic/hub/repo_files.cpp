#include "vornic/hub/repo_files.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "vornic/core/private_temporary_file.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/model_registry.h"

namespace fs = std::filesystem;

namespace vornic::DownloadUtils::detail {

const AppLogger& logger() {
  static const auto* log = new AppLogger("DownloadUtils");  // never destroyed: see AppLogger
  return *log;
}

namespace {

constexpr const char* kIncompleteMark = ".download-incomplete";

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

void removeAbandonedDownloads(const fs::path& repoFolder) {
  PrivateTemporaryFile::removeAbandoned(repoFolder, /*recursive=*/true);
  PrivateTemporaryFile::removeAbandoned(repoFolder.parent_path(), /*recursive=*/false);
}

bool isMarkedIncomplete(const fs::path& repoFolder) { return existsNoFollow(repoFolder / kIncompleteMark); }

void markIncomplete(const fs::path& repoFolder) {
  const fs::path mark = repoFolder / kIncompleteMark;
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("cannot create", mark, std::error_code(errno, std::generic_category()));
  ::close(fd);
}

void clearIncomplete(const fs::path& repoFolder) {
  std::error_code ec;
  fs::remove(repoFolder / kIncompleteMark, ec);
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

void downloadFileInto(const std::string& url, const std::string& hubPath, long long listedBytes,
                      const fs::path& destination, const HttpProgressHandler& onProgress) {
  PrivateTemporaryFile temporary = PrivateTemporaryFile::unnamedBeside(destination);
  const HttpResponse response = HttpClient::download(sharedSession().makeRequest(url), temporary, onProgress);
  if (isRateLimit(response.statusCode)) {
    throw HuggingFaceDownloadError::rateLimited(static_cast<int>(response.statusCode),
                                                "Rate limited while downloading " + hubPath);
  }
  if (!response.isSuccess()) {
    throw HuggingFaceDownloadError::downloadFailed(hubPath, httpStatusDescription(response.statusCode));
  }
  struct stat st {};
  const bool measured = ::fstat(temporary.descriptor(), &st) == 0;
  const long long received = measured ? static_cast<long long>(st.st_size) : 0;
  if (!measured || (listedBytes > 0 && received != listedBytes)) {
    throw HuggingFaceDownloadError::downloadFailed(
        hubPath, fmt::format("expected {} bytes but received {}", listedBytes, received));
  }
  // The rename replaces a file in one step; only a folder has to go first (a start reading the
  // file meanwhile must never find the name empty).
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() == fs::file_type::directory) removeQuietly(destination);
  temporary.moveTo(destination);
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

namespace vornic::DownloadUtils {

bool isRepositoryCached(const fs::path& repoFolder, const std::set<std::string>& names) {
  if (!detail::existsNoFollow(repoFolder) || detail::isMarkedIncomplete(repoFolder)) return false;
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return detail::existsNoFollow(repoFolder / name); });
}

bool isRepositoryCached(Repo repo, const fs::path& directory, const std::optional<std::string>& variant) {
  return isRepositoryCached(directory / repo.folderName(), ModelNames::getRequiredModelNames(repo, variant));
}

}  // namespace vornic::DownloadUtils
