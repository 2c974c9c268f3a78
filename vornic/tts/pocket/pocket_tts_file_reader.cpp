#include "vornic/tts/pocket/pocket_tts_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vornic::PocketTtsFiles {

namespace fs = std::filesystem;

namespace {

fs::filesystem_error failure(const char* action, std::string_view what, const fs::path& file, int error) {
  std::string message = action;
  if (!what.empty()) message.append(" ").append(what);
  return fs::filesystem_error(message, file, std::error_code(error, std::generic_category()));
}

}  // namespace

std::string readUpTo(const fs::path& file, std::uintmax_t maxBytes, std::string_view what) {
  // Not blocking: opening a FIFO for reading would wait for a writer. Reads of a regular file
  // never wait anyway.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw failure("Cannot open", what, file, errno);
  struct stat st {};
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  // What is not a regular file gets the reasons a size query gives for it.
  if (!error && !S_ISREG(st.st_mode)) error = S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
  if (error) {
    ::close(fd);
    throw failure("Cannot open", what, file, error);
  }
  const std::uintmax_t size = st.st_size > 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  std::string data(static_cast<size_t>(std::min(maxBytes, size + 1)), '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == data.size()) {
      if (data.size() >= maxBytes) break;
      data.resize(
          static_cast<size_t>(std::min<std::uintmax_t>(maxBytes, std::max<std::uintmax_t>(4096, data.size() * 2))));
    }
    const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw failure("Cannot read", what, file, error);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(filled);
  return data;
}

}  // namespace vornic::PocketTtsFiles
