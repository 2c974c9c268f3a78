#pragma once
// Temporary names that tell which process made them and are locked while they live, so that a
// later process can remove what a process that died (killed mid-download) left behind, and never
// what a running one still writes, on this machine or on another one sharing the folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace vornic::TemporaryNames {

// "<pid>-<start time>-<host>-<random>-<counter>": unique, and naming this process by its id and
// its start time, so that another process that later gets the same id does not pass for it. The
// host part stands for this boot of this machine and this pid namespace: a process id means
// nothing to a process of another one, which judges the entry by its lock alone.
std::string uniqueSuffix();

// Locks the file just created at `path` and open for writing as `fd` (the lock tells a sweep of
// another process that its maker still runs). False when a sweep took the name meanwhile: the
// caller then makes another. Where the file system has no locks at all, nobody can take the lock
// and every sweep keeps the file.
bool lockNewFile(int fd, const std::filesystem::path& path);

// A fresh name `folder` / (prefix + uniqueSuffix()) for an entry the caller then makes there (a
// folder made or moved in), locked for as long as this object lives. A folder cannot be locked
// for writing where the folder is shared over a network file system, so the lock is taken on a
// file beside it, its name + ".lock", made before the entry can exist and removed once the entry
// is gone. The caller removes or moves away the entry before this object ends; an entry left
// behind keeps its lock file, unlocked, for the next sweep.
class Claim {
 public:
  Claim() = default;
  // Throws std::filesystem::filesystem_error when the lock file cannot be made.
  static Claim make(const std::filesystem::path& folder, std::string_view prefix);
  ~Claim();
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Ends the claim now (as the destructor does).
  void release();

 private:
  Claim(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes every entry of `folder` (and with `recursive` of the folders below it; links are never
// followed) whose name holds `marker` followed by a suffix of uniqueSuffix()'s form, when this
// process could itself take the entry's lock and, for a maker of this host, that maker no longer
// runs. An entry it cannot lock, for whatever reason, is in use. Never fails.
void removeAbandoned(const std::filesystem::path& folder, std::string_view marker, bool recursive);

}  // namespace vornic::TemporaryNames
