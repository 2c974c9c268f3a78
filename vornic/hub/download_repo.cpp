#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "vornic/core/exit_rule.h"
#include "vornic/core/private_temporary_file.h"
#include "vornic/core/temporary_names.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/model_registry.h"
#include "vornic/hub/repo_files.h"

namespace fs = std::filesystem;

namespace vornic::DownloadUtils {

using namespace detail;

namespace {

// The files of the repository's listing below `start` ("" for its root), each folder listed once
// and only folders below the one listed, so that a listing cannot loop the walk: the walk goes into
// the folders `descend` accepts and keeps the files `take` accepts.
std::vector<ListedFile> listRepoFiles(Repo repo, const std::string& start, const std::string& rateLimitMessage,
                                      const std::function<bool(const std::string&)>& descend,
                                      const std::function<bool(const std::string&)>& take) {
  std::vector<ListedFile> files;
  std::set<std::string> visited;
  std::function<void(const std::string&)> listDirectory = [&](const std::string& folder) {
    visited.insert(folder);
    for (const auto& entry :
         listHubFolder(repo, folder.empty() ? "tree/main" : "tree/main/" + folder, folder, rateLimitMessage)) {
      if (entry.isDirectory) {
        if (!folder.empty() && !startsWith(entry.path, folder + "/")) continue;
        if (!visited.count(entry.path) && descend(entry.path)) listDirectory(entry.path);
      } else if (take(entry.path)) {
        files.push_back({entry.path, entry.size});
      }
    }
  };
  listDirectory(start);
  return files;
}

void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
  if (handler) ExitRule::callerCode([&] { handler(DownloadProgress{fraction, std::move(phase)}); });
}

// A download's progress over its files: the first half of the handler's range, by bytes where
// the listing gave sizes, else by files.
class FilesProgress {
 public:
  FilesProgress(const ProgressHandler& handler, const std::vector<ListedFile>& files)
      : handler_(handler), count_(static_cast<int>(files.size())) {
    for (const auto& f : files) totalBytes_ += std::max(f.size, 0LL);
  }
  // For the bytes of file `i` as they arrive; empty when nobody listens or no size is known.
  HttpProgressHandler whileFetching(int i) {
    if (!handler_ || totalBytes_ < 1) return {};
    return [this, i](int64_t written, int64_t) {
      report(handler_, std::min(0.5 * static_cast<double>(doneBytes_ + written) / totalBytes_, 0.5),
             DownloadPhase::downloading(i, count_));
    };
  }
  // A file already in place.
  void skipped(long long size) { doneBytes_ += std::max(size, 0LL); }
  // File `i` fetched.
  void fetched(int i, long long size) {
    doneBytes_ += std::max(size, 0LL);
    report(handler_,
           totalBytes_ >= 1 ? 0.5 * static_cast<double>(doneBytes_) / totalBytes_
                            : 0.5 * static_cast<double>(i + 1) / count_,
           DownloadPhase::downloading(i + 1, count_));
  }

 private:
  const ProgressHandler& handler_;
  int count_;
  long long totalBytes_ = 0;
  long long doneBytes_ = 0;
};

}  // namespace

void downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                  const ProgressHandler& progressHandler) {
  detail::downloadRepo(repo, directory, variant, {}, progressHandler);
}

void detail::downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                          const std::vector<std::string>& alsoNames, const ProgressHandler& progressHandler) {
  logger().info("Downloading " + repo.folderName() + " from HuggingFace...");
  const fs::path repoFolder = directory / repo.folderName();
  fs::create_directories(repoFolder);
  removeAbandonedDownloads(repoFolder);

  const auto required = ModelNames::getRequiredModelNames(repo, variant);
  for (const auto& name : required) checkedRelativePath(name);
  const std::optional<std::string> subPath = repo.subPath();

  std::vector<std::string> also;
  for (const auto& name : alsoNames)
    if (!required.count(name)) also.push_back(checkedRelativePath(name).generic_string());

  std::vector<std::string> patterns;
  for (const auto& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
  for (const auto& name : also) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");
  auto matchesPattern = [&](const std::string& p) {
    if (patterns.empty()) return true;
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& q) { return startsWith(p, q); });
  };
  auto leadsToPattern = [&](const std::string& p) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& q) { return startsWith(p, q) || startsWith(q, p + "/"); });
  };

  report(progressHandler, 0.0, DownloadPhase::listing());
  const std::vector<ListedFile> files = listRepoFiles(
      repo, subPath.value_or(""), "Rate limited while listing files",
      [&](const std::string& path) {
        if (subPath) return path == *subPath || startsWith(path, *subPath + "/") || leadsToPattern(path);
        return patterns.empty() || leadsToPattern(path);
      },
      [&](const std::string& path) {
        if (subPath) {
          const bool inside = startsWith(path, *subPath + "/");
          if (endsWith(path, ".json") || endsWith(path, ".model")) return inside;
          return inside && (matchesPattern(path) || endsWith(path, ".bin"));
        }
        return matchesPattern(path) || endsWith(path, ".json") || endsWith(path, ".txt");
      });

  const int count = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(count) + " files to download");

  FilesProgress progress(progressHandler, files);
  bool marked = false;

  for (int i = 0; i < count; ++i) {
    const auto& [hubPath, size] = files[i];
    std::string localPath = hubPath;
    if (subPath && startsWith(hubPath, *subPath + "/")) localPath = hubPath.substr(subPath->size() + 1);
    const fs::path destination = repoFolder / checkedRelativePath(localPath);
    if (existsNoFollow(destination)) {
      progress.skipped(size);
      continue;
    }
    // Checked before any folder is made: a link in the cache must not lead the writes out.
    requireInside(repoFolder, destination, hubPath);
    if (!marked) {
      markIncomplete(repo, repoFolder, required);
      marked = true;
    }
    fs::create_directories(destination.parent_path());
    if (size == 0) {
      createEmptyFile(destination);
      continue;
    }
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), HttpClient::percentEncodePath(hubPath));
    try {
      downloadFileInto(url, hubPath, size, destination, progress.whileFetching(i));
    } catch (...) {
      pruneEmptyFolders(destination.parent_path(), repoFolder);
      throw;
    }

    if ((i + 1) % 10 == 0 || i == count - 1) {
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
    }
    progress.fetched(i, size);
  }

  for (const auto& name : required) {
    if (!existsNoFollow(repoFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  completeIncomplete(repo, repoFolder, required);
  logger().info("Downloaded all required models for " + repo.folderName());
  // A name asked for beside the required ones that the hub does not list: the repository is
  // complete without it, and no second download can bring it.
  for (const auto& name : also) {
    if (!existsNoFollow(repoFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
  }
}

namespace {

// Puts the complete copy `fresh` in place of `target` in one step where the file system can
// exchange two names; `fresh` then holds what was there. Elsewhere what was there moves to a
// claimed name first (`fresh` then holds nothing) and comes back when the second move fails.
void exchangeInto(const fs::path& fresh, const fs::path& target) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
  const int error = errno;
  if (error == ENOENT && ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  if (error != EINVAL && error != ENOSYS)
    throw PlacementError("cannot put the model in place", target, std::error_code(error, std::generic_category()));
  TemporaryNames::Claim old;
  std::error_code ec;
  try {
    old = PrivateTemporaryFile::claimNameBeside(target);
  } catch (const fs::filesystem_error& e) {
    throw PlacementError("cannot put the model in place", target, e.code());
  }
  fs::rename(target, old.path(), ec);
  if (ec) throw PlacementError("cannot put the model in place", target, ec);  // nothing has moved
  fs::rename(fresh, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(old.path(), target, ignored);
    throw PlacementError("cannot put the model in place", target, ec);
  }
  removeQuietly(old.path());
}

}  // namespace

void fetchAgain(Repo repo, const fs::path& directory, const std::string& name, const ProgressHandler& progressHandler) {
  logger().info("Downloading " + name + " of " + repo.folderName() + " again...");
  const fs::path repoFolder = directory / repo.folderName();
  const fs::path target = repoFolder / checkedRelativePath(name);
  const std::optional<std::string> subPath = repo.subPath();
  const std::string hubName = (subPath ? *subPath + "/" : std::string()) + checkedRelativePath(name).generic_string();
  report(progressHandler, 0.0, DownloadPhase::listing());

  // Only the folders on the way to the name, and the name's own files.
  const auto within = [&](const std::string& p) { return p == hubName || startsWith(p, hubName + "/"); };
  const std::vector<ListedFile> files = listRepoFiles(
      repo, subPath.value_or(""), "Rate limited while listing files",
      [&](const std::string& path) { return within(path) || startsWith(hubName, path + "/"); }, within);
  if (files.empty()) throw HuggingFaceDownloadError::modelNotFound(name);

  const int count = static_cast<int>(files.size());
  FilesProgress progress(progressHandler, files);
  const auto fetch = [&](int i, const fs::path& destination) {
    const auto& [hubPath, size] = files[i];
    if (size == 0) {
      createEmptyFile(destination);
    } else {
      const std::string url = ModelRegistry::resolveModel(repo.remotePath(), HttpClient::percentEncodePath(hubPath));
      downloadFileInto(url, hubPath, size, destination, progress.whileFetching(i));
    }
    progress.fetched(i, size);
  };

  // Checked before anything is written: a link in the cache must not lead the writes out.
  requireInside(repoFolder, target, hubName);
  if (count == 1 && files[0].path == hubName) {
    // A file is replaced in one step by the download itself.
    fetch(0, target);
    return;
  }
  // A folder is fetched whole under a claimed name beside it, on its file system, and takes its
  // place only once complete: a start that loads it meanwhile finds what was there, and a process
  // killed meanwhile leaves only the claimed folder, which the next start removes.
  TemporaryNames::Claim fresh = PrivateTemporaryFile::claimNameBeside(target);
  try {
    fs::create_directory(fresh.path());
    for (int i = 0; i < count; ++i) {
      const fs::path destination = fresh.path() / checkedRelativePath(files[i].path.substr(hubName.size() + 1));
      fs::create_directories(destination.parent_path());
      fetch(i, destination);
    }
    exchangeInto(fresh.path(), target);
  } catch (...) {
    removeQuietly(fresh.path());
    throw;
  }
  // What failed, now under the claimed name.
  removeQuietly(fresh.path());
  logger().info("Downloaded " + name + " of " + repo.folderName() + " again");
}

void downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& directory) {
  const fs::path folder = subdirectory.empty() ? directory : directory / checkedRelativePath(subdirectory);
  PrivateTemporaryFile::removeAbandoned(folder, /*recursive=*/true);
  const auto all = [](const std::string&) { return true; };
  const std::vector<ListedFile> files =
      listRepoFiles(repo, subdirectory, "Rate limited while listing files in " + subdirectory, all, all);

  const size_t count = files.size();
  logger().info("Found " + std::to_string(count) + " files in " + subdirectory);
  bool marked = false;
  for (size_t i = 0; i < count; ++i) {
    const auto& [path, size] = files[i];
    const fs::path destination = directory / checkedRelativePath(path);
    if (existsNoFollow(destination)) continue;
    requireInside(directory, destination, path);
    // The folder says it is unfinished until its last file is in, as a repository does.
    if (!marked) {
      // The mark goes in the folder itself, which must lie inside too (the check resolves a
      // name's parent).
      requireInside(directory, folder / ".", subdirectory);
      fs::create_directories(folder);
      markIncomplete(folder);
      marked = true;
    }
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
  clearIncomplete(folder);
  logger().info("Downloaded " + subdirectory + " from " + repo.folderName());
}

}  // namespace vornic::DownloadUtils
