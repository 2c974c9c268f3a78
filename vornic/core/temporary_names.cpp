#include "vornic/core/temporary_names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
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

// Reads a small text file of the kernel through its own descriptor.
std::string readSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[256];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// This boot of this machine and this process's pid namespace: within one host a process id
// means what it says. Where neither can be read, a value of this process alone, so that every
// other process judges its entries by their locks.
uint64_t hostOf() {
  const std::string boot = readSmallFile("/proc/sys/kernel/random/boot_id");
  char pidSpace[64] = {};
  const ssize_t length = ::readlink("/proc/self/ns/pid", pidSpace, sizeof pidSpace - 1);
  std::string identity = boot + "|" + (length > 0 ? std::string(pidSpace, static_cast<size_t>(length)) : "");
  if (boot.empty() && length <= 0) {
    std::random_device rd;
    identity = std::to_string(rd()) + std::to_string(rd()) + std::to_string(::getpid());
  }
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : identity) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// As 16 hex digits, read once per process (a forked child reads its own: it may run in a new
// pid namespace). No lock, as for the start time.
std::string ownHost() {
  static std::atomic<pid_t> readFor{0};
  static std::atomic<uint64_t> value{0};
  const pid_t pid = ::getpid();
  if (readFor.load(std::memory_order_acquire) != pid) {
    value.store(hostOf(), std::memory_order_relaxed);
    readFor.store(pid, std::memory_order_release);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value.load(std::memory_order_relaxed)));
  return text;
}

constexpr std::string_view kLockSuffix = ".lock";

enum class Form {
  current,       // with its host: judged by its lock, and by its process id on its own host
  withStart,     // "<pid>-<start>-<random>-<n>": a file always held its lock through a writable descriptor
  processIdOnly  // "<pid>-<random>-<n>": its maker may have held no lock at all
};

struct Maker {
  Form form = Form::current;
  pid_t pid = 0;
  std::optional<unsigned long long> startTime;  // absent in the oldest form
  std::string host;                             // current form only
  bool lockFile = false;                        // the ".lock" file of an entry of the current form
};

std::optional<Maker> parseSuffix(std::string_view suffix) {
  Maker maker;
  if (suffix.size() > kLockSuffix.size() && suffix.substr(suffix.size() - kLockSuffix.size()) == kLockSuffix) {
    maker.lockFile = true;
    suffix.remove_suffix(kLockSuffix.size());
  }
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    const size_t dash = suffix.find('-', at);
    fields.push_back(suffix.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (fields.size() < 3 || fields.size() > 5) return std::nullopt;
  maker.form = fields.size() == 5 ? Form::current : fields.size() == 4 ? Form::withStart : Form::processIdOnly;
  if (maker.lockFile && maker.form != Form::current) return std::nullopt;
  unsigned random = 0, counter = 0;
  unsigned long long start = 0, host = 0;
  const std::string_view randomField = fields[fields.size() - 2];
  if (!parseNumber(fields[0], maker.pid) || maker.pid <= 0) return std::nullopt;
  if (fields.size() >= 4 && !parseNumber(fields[1], start)) return std::nullopt;
  if (maker.form == Form::current && (fields[2].size() != 16 || !parseNumber(fields[2], host, 16))) return std::nullopt;
  if (randomField.size() != 8 || !parseNumber(randomField, random, 16)) return std::nullopt;
  if (!parseNumber(fields.back(), counter)) return std::nullopt;
  if (fields.size() >= 4) maker.startTime = start;
  if (maker.form == Form::current) maker.host = std::string(fields[2]);
  return maker;
}

// Only on the maker's own host: whether the process that made the entry may still run.
bool mayRun(const Maker& maker) {
  if (maker.pid == ::getpid()) return !maker.startTime || *maker.startTime == ownStartTime();
  if (::kill(maker.pid, 0) != 0 && errno == ESRCH) return false;
  // A process of that id runs (or it cannot be told): it is the maker unless it started later.
  if (!maker.startTime) return true;
  const auto started = startTime(std::to_string(maker.pid));
  return !started || *started == *maker.startTime;
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock of the regular file at `path`, taken through a descriptor open for writing (a
// network file system refuses an exclusive lock through a read-only one), while `path` still
// names that file. -1 when anything fails: then the file is in use.
int takeLock(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::lstat(path.c_str(), &named) != 0 || !sameEntry(held, named)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

fs::path lockFileOf(const fs::path& entry) {
  fs::path lock = entry;
  lock += std::string(kLockSuffix);
  return lock;
}

fs::file_type typeOf(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

// Removes `entry` (found under a name of `maker`) when it is abandoned: its lock could be taken
// here, and a maker of this host no longer runs. Held while it goes, so that nothing can claim
// it half removed.
void removeIfAbandoned(const fs::path& entry, const Maker& maker) {
  const fs::file_type type = typeOf(entry);
  const bool ownHostMaker = maker.form != Form::current || maker.host == ownHost();
  if (ownHostMaker && mayRun(maker)) return;
  std::error_code ignored;
  if (maker.lockFile) {
    // Alone once its entry is gone (the entry, when there, is removed together with it).
    fs::path owner = entry;
    owner.replace_filename(entry.filename().string().substr(0, entry.filename().string().size() - kLockSuffix.size()));
    if (type != fs::file_type::regular || typeOf(owner) != fs::file_type::not_found) return;
    const int fd = takeLock(entry);
    if (fd < 0) return;
    if (typeOf(owner) == fs::file_type::not_found) fs::remove(entry, ignored);
    ::close(fd);
    return;
  }
  // A claimed entry (a folder moved aside, or whatever was at the name set aside) is locked
  // through its lock file.
  const fs::path lockFile = lockFileOf(entry);
  if (maker.form == Form::current && typeOf(lockFile) != fs::file_type::not_found) {
    const int fd = takeLock(lockFile);
    if (fd < 0) return;
    fs::remove_all(entry, ignored);
    if (!ignored) fs::remove(lockFile, ignored);
    ::close(fd);
  } else if (type == fs::file_type::regular && maker.form != Form::processIdOnly) {
    // A file holds its own lock; a file of the oldest form may never have held one.
    const int fd = takeLock(entry);
    if (fd < 0) return;
    fs::remove(entry, ignored);
    ::close(fd);
  }
  // Anything else has no lock this process could see (a folder of the older forms, or one
  // whose lock file is gone): it is left alone.
}

}  // namespace

std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char text[128];
  std::snprintf(text, sizeof text, "%d-%llu-%s-%08x-%u", static_cast<int>(::getpid()), ownStartTime(),
                ownHost().c_str(), rd(), counter.fetch_add(1));
  return text;
}

bool lockNewFile(int fd, const fs::path& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  // A sweep that took the name before this lock has removed it, or will.
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && sameEntry(held, named);
}

Claim Claim::make(const fs::path& folder, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    fs::path path = folder / (std::string(prefix) + uniqueSuffix());
    const fs::path lock = lockFileOf(path);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && lockNewFile(fd, lock)) return Claim(std::move(path), fd);
    const int error = fd >= 0 ? EEXIST : errno;
    if (fd >= 0) ::close(fd);
    if (error != EEXIST || attempt >= 16)
      throw fs::filesystem_error("cannot create a lock file", lock, std::error_code(error, std::generic_category()));
  }
}

void Claim::release() {
  if (fd_ < 0) return;
  // An entry still there keeps its lock file, for a sweep to take once this lock is gone.
  if (typeOf(path_) == fs::file_type::not_found) ::unlink(lockFileOf(path_).c_str());
  ::close(fd_);
  fd_ = -1;
}

Claim::~Claim() { release(); }

Claim::Claim(Claim&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void removeAbandoned(const fs::path& folder, std::string_view marker, bool recursive) {
  const auto makerOf = [&](const fs::path& entry) -> std::optional<Maker> {
    const std::string name = entry.filename().string();
    const size_t at = name.rfind(marker);
    if (marker.empty() || at == std::string::npos) return std::nullopt;
    return parseSuffix(std::string_view(name).substr(at + marker.size()));
  };
  std::vector<std::pair<fs::path, Maker>> found;
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec)) {
      auto maker = makerOf(it->path());
      if (!maker) continue;
      found.emplace_back(it->path(), std::move(*maker));
      // What a temporary folder holds is its maker's business.
      it.disable_recursion_pending();
    }
  } else {
    for (fs::directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto maker = makerOf(it->path())) found.emplace_back(it->path(), std::move(*maker));
    }
  }
  // Entries before lock files, so that an abandoned folder's lock file goes with it.
  std::stable_partition(found.begin(), found.end(), [](const auto& item) { return !item.second.lockFile; });
  for (const auto& [entry, maker] : found) removeIfAbandoned(entry, maker);
}

}  // namespace vornic::TemporaryNames
