#pragma once
// Internal to the hub: the file-level steps shared by repository download, folder download,
// loading with retry and cache clearing.
#include <filesystem>
#include <set>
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
// and models fetched again under temporary names) and beside it (repositories an earlier version
// set aside for a second download).
void removeAbandonedDownloads(const std::filesystem::path& repoFolder);

// A download that was started and not finished leaves a mark, so that the next start completes
// it even when every required file exists (a vocabulary may still be missing, or a model
// folder's last file). The mark has the scope of the download, given by its required names: a
// download of the whole repository (every variant's files; any download of a repository without
// variants) marks the folder, ".download-incomplete"; one of a variant marks that variant alone,
// with a mark of its own in the folder, so that what it leaves unfinished stops no other variant.
using Scope = std::set<std::string>;

// A check of `scope` reads the folder's mark, its own, and the mark of every variant whose names
// lie within its own or hold them all (a check of the whole repository reads every mark).
bool isMarkedIncomplete(Repo repo, const std::filesystem::path& repoFolder, const Scope& scope);
// Any mark, for a check that knows no repository.
bool isMarkedIncomplete(const std::filesystem::path& folder);
void markIncomplete(Repo repo, const std::filesystem::path& repoFolder, const Scope& scope);
// A download of `scope` completed: its mark goes, and those of the variants it holds. The
// folder's mark goes too; when the download was of a variant, the folder's other variants
// are marked in its place first, since their files may still be missing.
void completeIncomplete(Repo repo, const std::filesystem::path& repoFolder, const Scope& scope);
// downloadRepo, fetching `alsoNames` (folders of the repository that its catalogue does not
// require, such as an optional model) with the required names. The required names are checked
// and the download's mark cleared first; then a name of `alsoNames` the hub did not list fails
// with modelNotFound.
void downloadRepo(Repo repo, const std::filesystem::path& directory, const std::optional<std::string>& variant,
                  const std::vector<std::string>& alsoNames, const ProgressHandler& progressHandler);

// A complete copy fetched again that could not take the place of what is there (which stays).
struct PlacementError : std::filesystem::filesystem_error {
  using std::filesystem::filesystem_error::filesystem_error;
};

// The folder's own mark, for a folder copied as a whole (downloadSubdirectory).
void markIncomplete(const std::filesystem::path& folder);
void clearIncomplete(const std::filesystem::path& folder);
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
// The entries of one listing as the hub sent it; `folder` names it in errors. What listHubFolder
// does with the answer, without the request.
std::vector<ListingEntry> parseHubListing(const std::string& body, const std::string& folder);

// Downloads `url` to `destination` through a file without a name in its folder (or, where the
// file system has none, a temporary name beside it). The final name only ever holds a complete
// file of the listed size.
void downloadFileInto(const std::string& url, const std::string& hubPath, long long listedBytes,
                      const std::filesystem::path& destination, const HttpProgressHandler& onProgress);

// After a failed file, folders made for it that hold nothing would pass for a cached model.
void pruneEmptyFolders(std::filesystem::path folder, const std::filesystem::path& stop);
void createEmptyFile(const std::filesystem::path& p);

}  // namespace vornic::DownloadUtils::detail
