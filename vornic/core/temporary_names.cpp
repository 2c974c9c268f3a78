#include "vornic/core/temporary_names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

namespace vornic::TemporaryNames {

namespace fs = std::filesystem;

namespace {

template <typename T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks from boot.
std::optional<unsigned long long> startTime(const std::string& pid) {
  const std::string path = "/proc/" + pid + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<size_t>(n));
  // The command name in parentheses may hold blanks and parentheses: count from the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t at = close + 1;
  std::string_view field;
  for (int number = 3; number <= 22; ++number) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = std::min(text.find(' ', at), text.size());
    if (at >= end) return std::nullopt;
    field = text.substr(at, end - at);
    at = end;
  }
  unsigned long long ticks = 0;
  if (!parseNumber(field, ticks)) return std::nullopt;
  return ticks;
}

// This process's start time, read once per process (a forked child reads its own). No lock: a
// forked child must not wait for one that a thread of its parent held.
unsigned long long ownStartTime() {
  static std::atomic<pid_t> readFor{0};
  static std::atomic<unsigned long long> ticks{0};
  const pid_t pid = ::getpid();
  if (readFor.load(std::memory_order_acquire) != pid) {
    ticks.store(startTime("self").value_or(0), std::memory_order_relaxed);
    readFor.store(pid, std::memory_order_release);
  }
  return ticks.load(std::memory_order_relaxed);
}

struct Maker {
  pid_t pid = 0;
  std::optional<unsigned long long> startTime;  // absent in the older form
};

std::optional<Maker> parseSuffix(std::string_view suffix) {
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    const size_t dash = suffix.find('-', at);
    fields.push_back(suffix.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
  const bool withStart = fields.size() == 4;
  Maker maker;
  unsigned random = 0, counter = 0;
  unsigned long long start = 0;
  const std::string_view randomField = fields[withStart ? 2 : 1];
  if (!parseNumber(fields[0], maker.pid) || maker.pid <= 0) return std::nullopt;
  if (withStart && !parseNumber(fields[1], start)) return std::nullopt;
  if (randomField.size() != 8 || !parseNumber(randomField, random, 16)) return std::nullopt;
  if (!parseNumber(fields.back(), counter)) return std::nullopt;
  if (withStart) maker.startTime = start;
  return maker;
}

bool mayRun(const Maker& maker) {
  if (maker.pid == ::getpid()) return !maker.startTime || *maker.startTime == ownStartTime();
  if (::kill(maker.pid, 0) != 0 && errno == ESRCH) return false;
  // A process of that id runs (or it cannot be told): it is the maker unless it started later.
  if (!maker.startTime) return true;
  const auto started = startTime(std::to_string(maker.pid));
  return !started || *started == *maker.startTime;
}

// True when another holder has the entry locked.
bool lockedByAnother(int fd) { return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

int openEntry(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }

}  // namespace

std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char text[96];
  std::snprintf(text, sizeof text, "%d-%llu-%08x-%u", static_cast<int>(::getpid()), ownStartTime(), rd(),
                counter.fetch_add(1));
  return text;
}

Claim::Claim(const fs::path& path) : fd_(openEntry(path)) {
  if (fd_ >= 0) (void)::flock(fd_, LOCK_EX | LOCK_NB);
}

Claim::~Claim() {
  if (fd_ >= 0) ::close(fd_);
}

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void removeAbandoned(const fs::path& folder, std::string_view marker, bool recursive) {
  const auto abandoned = [&](const fs::path& entry) {
    const std::string name = entry.filename().string();
    const size_t at = name.rfind(marker);
    if (marker.empty() || at == std::string::npos) return false;
    const auto maker = parseSuffix(std::string_view(name).substr(at + marker.size()));
    return maker && !mayRun(*maker);
  };
  std::vector<fs::path> found;
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec)) {
      if (!abandoned(it->path())) continue;
      found.push_back(it->path());
      it.disable_recursion_pending();
    }
  } else {
    for (fs::directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec)) {
      if (abandoned(it->path())) found.push_back(it->path());
    }
  }
  for (const auto& entry : found) {
    // Held while it goes, so that nothing can claim it half removed.
    const int fd = openEntry(entry);
    if (!lockedByAnother(fd)) {
      std::error_code ignored;
      fs::remove_all(entry, ignored);
    }
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace vornic::TemporaryNames
