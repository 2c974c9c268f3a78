#include "apps/quillo_ondrel/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vornic::quillo {

namespace {
std::atomic<int> gLogFD{-1};

void writeQuietly(int fd, const std::string& bytes) {
  if (fd < 0) return;
  // One write per line keeps lines of concurrent callers whole; a short write is not retried.
  ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
  (void)ignored;
}
}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &utc);
  std::string line;
  line.reserve(message.size() + n + 4);
  line += '[';
  line.append(stamp, n);
  line += "] ";
  // A message is always one line: a line feed in it could forge a line, and escape sequences
  // would reach whoever views the log in a terminal.
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7f) || byte == '\t') {
      line += c;
    } else if (byte == '\n') {
      line += "\\n";
    } else if (byte == '\r') {
      line += "\\r";
    } else {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    }
  }
  line += '\n';
  return line;
}

void LOG(std::string_view message) {
  auto nul = message.find('\0');
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  std::string line = formatLogLine(std::chrono::system_clock::now(), message);
  writeQuietly(STDERR_FILENO, line);
  writeQuietly(gLogFD.load(), line);
}

AppLogger::Observer forwardToolkitLog() {
  return AppLogger::setObserver([](AppLogger::Level level, const std::string&, const std::string& category,
                                   std::string_view message) {
    if (level < AppLogger::Level::warning) return;
    std::string text = "Vornic." + category + " " + std::string(AppLogger::levelWord(level)) + ": ";
    text += message.substr(0, message.find('\0'));
    writeQuietly(gLogFD.load(), formatLogLine(std::chrono::system_clock::now(), text));
  });
}

void setLogFD(int fd) { gLogFD.store(fd); }
int logFD() { return gLogFD.load(); }

int openServiceLog(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // /tmp is shared: never remove or write into another user's file of that name.
    if (st.st_uid != ::geteuid()) return -1;
    if (S_ISDIR(st.st_mode)) return -1;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  // O_EXCL with O_NOFOLLOW: if anything appeared at the path since the unlink, fail rather
  // than write through it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ::fchmod(fd, 0600);
  return fd;
}

}  // namespace vornic::quillo
