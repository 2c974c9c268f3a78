#include "apps/quillo_ondrel/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "vornic/core/error.h"
#include "vornic/core/uuid.h"

namespace vornic::quillo {

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

PrivateOutputFile::PrivateOutputFile(std::string path, Kind kind) : path_(std::move(path)) {
  // Fails early rather than after a long synthesis; commit() refuses again whatever came since.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) fail("cannot create ", EEXIST);
  if (kind == Kind::unnamedWhenPossible) {
    fd_ = ::open(folderOf(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    // Only a file system (or kernel) without unnamed files falls back to a temporary name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("cannot create ", errno);
  }
  temporaryPath_ = path_ + "." + UUID().uuidString() + ".part";
  // The folder may be shared (/tmp): never reuse a name, nor follow a link planted at it.
  fd_ = ::open(temporaryPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int error = errno;
    temporaryPath_.clear();
    fail("cannot create ", error);
  }
}

PrivateOutputFile::~PrivateOutputFile() {
  if (committed_) return;
  if (fd_ >= 0) ::close(fd_);
  if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
}

void PrivateOutputFile::fail(const std::string& what, int error) const {
  throw Error(what + path_ + ": " + std::strerror(error));
}

void PrivateOutputFile::write(const std::uint8_t* data, std::size_t size) {
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(fd_, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write ", n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
}

void PrivateOutputFile::writeAt(const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::pwrite(fd_, data + written, size - written, static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write ", n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
}

void PrivateOutputFile::commit() {
  if (temporaryPath_.empty()) {
    // Neither way of linking follows or replaces anything at the name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
      linked = ::linkat(fd_, "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH);
    }
    if (linked != 0) fail("cannot create ", errno);
  } else {
    int renamed = ::renameat2(AT_FDCWD, temporaryPath_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // No such rename here: a second link, made only where the name is free, then the first goes.
      renamed = ::link(temporaryPath_.c_str(), path_.c_str());
      if (renamed == 0) ::unlink(temporaryPath_.c_str());
    }
    if (renamed != 0) fail("cannot create ", errno);
    temporaryPath_.clear();
  }
  committed_ = true;
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    const int error = errno;
    ::unlink(path_.c_str());
    fail("cannot write ", error);
  }
}

}  // namespace vornic::quillo
