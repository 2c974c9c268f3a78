#include "vornic/hub/repo_files.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "vornic/core/json_text.h"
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

// The largest file a listing may give: the hub holds files of tens of gigabytes at most, and a
// byte count beyond 1 TiB is a damaged listing (whose sizes are also added up for progress).
constexpr long long kMaxListedFileBytes = 1LL << 40;

// A file's listed byte count, -1 when the listing gives none. One out of range (negative, not a
// whole number, beyond any file) fails the download of that file rather than pass for "unknown".
long long listedSize(const nlohmann::json& item, const std::string& path) {
  auto it = item.find("size");
  if (it == item.end()) return -1;
  // Read as unsigned where the text is unsigned: as signed, 2^64 - 1 would pass for -1.
  bool inRange = false;
  if (it->is_number_unsigned()) {
    inRange = it->get<unsigned long long>() <= static_cast<unsigned long long>(kMaxListedFileBytes);
  } else if (it->is_number_integer()) {
    inRange = it->get<long long>() >= 0 && it->get<long long>() <= kMaxListedFileBytes;
  }
  if (!inRange) {
    throw HuggingFaceDownloadError::downloadFailed(
        path, fmt::format("the listing gives its \"size\" as {}, not a byte count from 0 to {}", jsonQuote(*it),
                          kMaxListedFileBytes));
  }
  return it->get<long long>();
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

namespace {

bool within(const Scope& inner, const Scope& outer) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// The required names of each download the repository knows: without a variant and of each variant.
std::vector<Scope> downloadScopes(Repo repo) {
  std::vector<Scope> scopes{ModelNames::getRequiredModelNames(repo)};
  for (const auto& variant : ModelNames::variants(repo)) scopes.push_back(ModelNames::getRequiredModelNames(repo, variant));
  return scopes;
}

bool coversWholeRepository(Repo repo, const Scope& scope) {
  const auto scopes = downloadScopes(repo);
  return std::all_of(scopes.begin(), scopes.end(), [&](const Scope& s) { return within(s, scope); });
}

// The scopes of the repository's variants, each once (a download without a variant is one of
// them where it is not of the whole repository: the default diarizer models).
std::vector<Scope> variantScopes(Repo repo) {
  std::vector<Scope> out;
  for (auto& scope : downloadScopes(repo)) {
    if (!coversWholeRepository(repo, scope) && std::find(out.begin(), out.end(), scope) == out.end())
      out.push_back(std::move(scope));
  }
  return out;
}

// A variant's mark is named from its names, so that every download of those names (whatever
// the variant was called) shares it.
std::string variantMarkName(const Scope& scope) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  const auto add = [&](unsigned char c) {
    hash ^= c;
    hash *= 1099511628211ull;
  };
  for (const auto& name : scope) {
    for (unsigned char c : name) add(c);
    add('\n');
  }
  return fmt::format("{}-{:016x}", kIncompleteMark, hash);
}

bool isMarkName(const std::string& name) {
  return name == kIncompleteMark || startsWith(name, std::string(kIncompleteMark) + "-");
}

void createFolderMark(const fs::path& folder) {
  const fs::path mark = folder / kIncompleteMark;
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("cannot create", mark, std::error_code(errno, std::generic_category()));
  ::close(fd);
}

// A variant's mark lists its names for whoever looks into the folder; it appears complete.
void createVariantMark(const fs::path& repoFolder, const Scope& scope) {
  const fs::path mark = repoFolder / variantMarkName(scope);
  if (existsNoFollow(mark)) return;
  std::string names;
  for (const auto& name : scope) names += name + "\n";
  PrivateTemporaryFile file = PrivateTemporaryFile::unnamedBeside(mark);
  file.write(names.data(), names.size());
  file.moveTo(mark);
}

// Marks every variant that a completed download of `completed` does not hold, in place of the
// folder's mark. False when a mark could not be made: the folder's mark must then stay.
bool markOtherVariants(Repo repo, const fs::path& repoFolder, const Scope& completed) {
  try {
    for (const auto& scope : variantScopes(repo))
      if (!within(scope, completed)) createVariantMark(repoFolder, scope);
    return true;
  } catch (const std::exception& e) {
    logger().warning("Could not mark what is left unfinished in " + repoFolder.string() + ": " + e.what());
    return false;
  }
}

}  // namespace

bool isMarkedIncomplete(Repo repo, const fs::path& repoFolder, const Scope& scope) {
  if (existsNoFollow(repoFolder / kIncompleteMark)) return true;
  if (!coversWholeRepository(repo, scope) && existsNoFollow(repoFolder / variantMarkName(scope))) return true;
  const auto scopes = variantScopes(repo);
  return std::any_of(scopes.begin(), scopes.end(), [&](const Scope& s) {
    return (within(s, scope) || within(scope, s)) && existsNoFollow(repoFolder / variantMarkName(s));
  });
}

bool isMarkedIncomplete(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (isMarkName(it->path().filename().string())) return true;
  }
  return ec && existsNoFollow(folder / kIncompleteMark);
}

void markIncomplete(Repo repo, const fs::path& repoFolder, const Scope& scope) {
  if (coversWholeRepository(repo, scope)) {
    createFolderMark(repoFolder);
  } else {
    createVariantMark(repoFolder, scope);
  }
}

void completeIncomplete(Repo repo, const fs::path& repoFolder, const Scope& scope) {
  std::error_code ec;
  const bool whole = coversWholeRepository(repo, scope);
  if (!whole) fs::remove(repoFolder / variantMarkName(scope), ec);
  for (const auto& s : variantScopes(repo))
    if (within(s, scope)) fs::remove(repoFolder / variantMarkName(s), ec);
  if (existsNoFollow(repoFolder / kIncompleteMark) && (whole || markOtherVariants(repo, repoFolder, scope)))
    fs::remove(repoFolder / kIncompleteMark, ec);
}

void markIncomplete(const fs::path& folder) { createFolderMark(folder); }

void clearIncomplete(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kIncompleteMark, ec);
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
  return parseHubListing(response.body, folder);
}

std::vector<ListingEntry> parseHubListing(const std::string& body, const std::string& folder) {
  validateJSONResponse(body, folder);
  const nlohmann::json listing = parseListing(body);
  std::vector<ListingEntry> entries;
  for (const auto& item : listing) {
    auto p = item.find("path");
    auto t = item.find("type");
    if (p == item.end() || t == item.end() || !p->is_string() || !t->is_string()) continue;
    const std::string path = p->get<std::string>();
    const std::string type = t->get<std::string>();
    if (type != "directory" && type != "file") continue;
    checkedRelativePath(path);
    const bool isDirectory = type == "directory";
    entries.push_back({path, isDirectory, isDirectory ? -1 : listedSize(item, path)});
  }
  return entries;
}

}  // namespace vornic::DownloadUtils::detail

namespace vornic::DownloadUtils {

namespace {
bool holdsEveryName(const fs::path& folder, const std::set<std::string>& names) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return detail::existsNoFollow(folder / name); });
}
}  // namespace

bool isRepositoryCached(const fs::path& repoFolder, const std::set<std::string>& names) {
  if (!detail::existsNoFollow(repoFolder) || detail::isMarkedIncomplete(repoFolder)) return false;
  return holdsEveryName(repoFolder, names);
}

bool isRepositoryCached(Repo repo, const fs::path& directory, const std::optional<std::string>& variant) {
  const fs::path repoFolder = directory / repo.folderName();
  const auto names = ModelNames::getRequiredModelNames(repo, variant);
  if (!detail::existsNoFollow(repoFolder) || detail::isMarkedIncomplete(repo, repoFolder, names)) return false;
  return holdsEveryName(repoFolder, names);
}

}  // namespace vornic::DownloadUtils
