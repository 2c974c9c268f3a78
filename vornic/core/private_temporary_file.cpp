#include "vornic/core/private_temporary_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace vornic {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// An unnamed file cannot be swept; its lock comes with it when it is linked under a name.
void claim(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

// Gives the unnamed file behind `fd` the name `path`; neither way follows or replaces anything.
int linkUnnamed(int fd, const fs::path& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  if (linked != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    linked = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
  }
  return linked;
}

constexpr const char* kMarker = ".partial-";

std::string partialPrefix(const fs::path& target) {
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += kMarker;
  return prefix;
}

fs::path folderOf(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

}  // namespace

PrivateTemporaryFile PrivateTemporaryFile::create(const fs::path& folder, const std::string& prefix,
                                                  std::string_view suffix, unsigned mode) {
  // A clash with an existing name (ours or planted) is retried under a new name, never opened.
  for (int attempt = 0;; ++attempt) {
    fs::path path = folder / (prefix + TemporaryNames::uniqueSuffix() + std::string(suffix));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 && TemporaryNames::lockNewFile(fd, path)) return PrivateTemporaryFile(std::move(path), fd);
    // A sweep took the new name before its lock: it removes it, and another name is made.
    const std::error_code error = fd >= 0 ? std::make_error_code(std::errc::file_exists) : lastError();
    if (fd >= 0) ::close(fd);
    if (error != std::errc::file_exists || attempt >= 16)
      throw fs::filesystem_error("cannot create a private temporary file", path, error);
  }
}

fs::path PrivateTemporaryFile::temporaryNameBeside(const fs::path& target) {
  return folderOf(target) / (partialPrefix(target) + TemporaryNames::uniqueSuffix());
}

TemporaryNames::Claim PrivateTemporaryFile::claimNameBeside(const fs::path& target) {
  return TemporaryNames::Claim::make(folderOf(target), partialPrefix(target));
}

void PrivateTemporaryFile::removeAbandoned(const fs::path& folder, bool recursive) {
  TemporaryNames::removeAbandoned(folder, kMarker, recursive);
}

PrivateTemporaryFile PrivateTemporaryFile::beside(const fs::path& target) {
  return create(folderOf(target), partialPrefix(target), {});
}

PrivateTemporaryFile PrivateTemporaryFile::unnamedBeside(const fs::path& target, unsigned mode, Naming naming) {
  if (naming == Naming::unnamedWhenPossible) {
    const int fd = ::open(folderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      claim(fd);
      return PrivateTemporaryFile(target, fd, /*unnamed=*/true);
    }
    // Only a file system (or kernel) without unnamed files falls back to a temporary name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw fs::filesystem_error("cannot create a temporary file", folderOf(target), lastError());
    }
  }
  return create(folderOf(target), partialPrefix(target), {}, mode);
}

PrivateTemporaryFile PrivateTemporaryFile::in(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  return create(folder, std::string(prefix), suffix);
}

PrivateTemporaryFile::PrivateTemporaryFile(PrivateTemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), lock_(other.lock_), kept_(other.kept_), unnamed_(other.unnamed_) {
  other.fd_ = -1;
  other.lock_ = -1;
  other.kept_ = true;
}

PrivateTemporaryFile::~PrivateTemporaryFile() {
  // Removed while still locked, so that no sweep takes it for abandoned meanwhile.
  if (!kept_ && !unnamed_ && !path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  if (lock_ >= 0) ::close(lock_);
}

void PrivateTemporaryFile::write(const void* data, std::size_t bytes) {
  const auto* at = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(fd_, at, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("cannot write", path_, lastError());
    }
    at += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

void PrivateTemporaryFile::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd < 0) return;
  // The lock belongs to the open file, which a second descriptor keeps open; closing this one
  // still reports a late write error.
  if (lock_ < 0) lock_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (::close(fd) != 0) throw fs::filesystem_error("cannot close", path_, lastError());
}

void PrivateTemporaryFile::moveTo(const fs::path& destination) {
  if (unnamed_) {
    if (fd_ < 0)
      throw fs::filesystem_error("cannot move the file into place", destination,
                                 std::make_error_code(std::errc::bad_file_descriptor));
    // Linked under a temporary name first, so that the rename replaces whatever is at the
    // destination in one step; a process killed between the two leaves a name the next start removes.
    fs::path linked;
    for (int attempt = 0;; ++attempt) {
      linked = temporaryNameBeside(destination);
      if (linkUnnamed(fd_, linked) == 0) break;
      if (errno != EEXIST || attempt >= 16)
        throw fs::filesystem_error("cannot move the file into place", destination, lastError());
    }
    unnamed_ = false;
    path_ = linked;
  }
  close();
  std::error_code ec;
  fs::rename(path_, destination, ec);
  if (ec) throw fs::filesystem_error("cannot move the file into place", path_, destination, ec);
  kept_ = true;
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

std::string readFileContents(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fs::filesystem_error("cannot read file", file, lastError());
  std::string bytes;
  char block[65536];
  while (true) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code reason = lastError();
      ::close(fd);
      throw fs::filesystem_error("cannot read file", file, reason);
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace vornic
