#pragma once
// Internal to the hub: the file-level steps shared by repository download, folder download,
// loading with retry and cache clearing.
#include <filesystem>
#include <string>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/hub/download_utils.h"

namespace vornic::DownloadUtils::detail {

const AppLogger& logger();

bool startsWith(const std::string& s, const std::string& prefix);
bool endsWith(const std::string& s, const std::string& suffix);
std::string httpStatusDescription(long status);
bool isRateLimit(long status);

// Removes what downloads of processes that no longer run left in the repository folder (files
// under temporary names) and beside it (a repository moved aside for a second download).
void removeAbandonedDownloads(const std::filesystem::path& repoFolder);

// A repository whose download was started and not finished carries a mark, so that the next
// start completes it even when every required file exists (a vocabulary may still be missing,
// or a model folder's last file).
bool isMarkedIncomplete(const std::filesystem::path& repoFolder);
void markIncomplete(const std::filesystem::path& repoFolder);
void clearIncomplete(const std::filesystem::path& repoFolder);
void removeQuietly(const std::filesystem::path& p);
bool existsNoFollow(const std::filesystem::path& p);
// Fails with unsafePath when `target` (whose parent exists) resolves outside `root`, symbolic
// links included.
void requireInside(const std::filesystem::path& root, const std::filesystem::path& target,
                   const std::string& shownPath);

struct ListedFile {
  std::string path;
  long long size = -1;
};

struct ListingEntry {
  std::string path;
  bool isDirectory = false;
  long long size = -1;
};

// One folder's listing from the hub: its files and folders, every path checked to stay inside
// the repository folder (a hostile listing must not reach outside it).
std::vector<ListingEntry> listHubFolder(Repo repo, const std::string& treePath, const std::string& folder,
                                        const std::string& rateLimitMessage);

// Downloads `url` to `destination` through a file without a name in its folder (or, where the
// file system has none, a temporary name beside it). The final name only ever holds a complete
// file of the listed size.
void downloadFileInto(const std::string& url, const std::string& hubPath, long long listedBytes,
                      const std::filesystem::path& destination, const HttpProgressHandler& onProgress);

// After a failed file, folders made for it that hold nothing would pass for a cached model.
void pruneEmptyFolders(std::filesystem::path folder, const std::filesystem::path& stop);
void createEmptyFile(const std::filesystem::path& p);

}  // namespace vornic::DownloadUtils::detail
