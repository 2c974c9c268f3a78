#pragma once
// Temporary names that tell which process made them, so that a later process can remove what a
// process that died (killed mid-download) left behind, and never what a running one still writes.
#include <filesystem>
#include <string>
#include <string_view>

namespace vornic::TemporaryNames {

// "<pid>-<start time>-<random>-<counter>": unique, and naming this process by its id and its
// start time, so that another process that later gets the same id does not pass for it.
std::string uniqueSuffix();

// A lock held on an entry (a file or a folder) for as long as the object lives: it tells other
// processes that the entry's maker still runs where a process id means nothing to them (another
// pid namespace). The kernel drops it when the process dies. Where the file system has no
// locks, the maker's id alone speaks for it.
class Claim {
 public:
  Claim() = default;
  // Locks the entry at `path` (not followed when it is a link).
  explicit Claim(const std::filesystem::path& path);
  ~Claim();
  Claim(Claim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  int fd_ = -1;
};

// Removes every entry of `folder` (and with `recursive` of the folders below it; links are never
// followed) whose name holds `marker` followed by a suffix of uniqueSuffix()'s form, when the
// process that made it no longer runs and nobody holds a lock on it. Never fails.
void removeAbandoned(const std::filesystem::path& folder, std::string_view marker, bool recursive);

}  // namespace vornic::TemporaryNames
