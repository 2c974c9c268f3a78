#include "vornic/core/private_temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace vornic {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string randomPart() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char text[64];
  std::snprintf(text, sizeof text, "%d-%08x-%u", static_cast<int>(::getpid()), rd(), counter.fetch_add(1));
  return text;
}

}  // namespace

PrivateTemporaryFile PrivateTemporaryFile::create(const fs::path& folder, const std::string& prefix,
                                                  std::string_view suffix) {
  // A clash with an existing name (ours or planted) is retried under a new name, never opened.
  for (int attempt = 0;; ++attempt) {
    fs::path path = folder / (prefix + randomPart() + std::string(suffix));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PrivateTemporaryFile(std::move(path), fd);
    if (errno != EEXIST || attempt >= 16) throw fs::filesystem_error("cannot create a private temporary file", path, lastError());
  }
}

PrivateTemporaryFile PrivateTemporaryFile::beside(const fs::path& target) {
  return create(target.parent_path().empty() ? fs::path(".") : target.parent_path(),
                "." + target.filename().string() + ".partial-", {});
}

PrivateTemporaryFile PrivateTemporaryFile::in(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  return create(folder, std::string(prefix), suffix);
}

PrivateTemporaryFile::PrivateTemporaryFile(PrivateTemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), kept_(other.kept_) {
  other.fd_ = -1;
  other.kept_ = true;
}

PrivateTemporaryFile::~PrivateTemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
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
  if (fd >= 0 && ::close(fd) != 0) throw fs::filesystem_error("cannot close", path_, lastError());
}

void PrivateTemporaryFile::moveTo(const fs::path& destination) {
  close();
  std::error_code ec;
  fs::rename(path_, destination, ec);
  if (ec) throw fs::filesystem_error("cannot move the file into place", path_, destination, ec);
  kept_ = true;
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
