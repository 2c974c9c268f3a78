/*
 * Gathers facts about the Linux host and this process from uname, sysconf and /proc, and formats
 * them for a log line. Both /proc readers go through the same path: the whole file is read into a
 * string, then searched for a "key: value" line. Sources that cannot be read turn into
 * placeholders or absent values instead of errors. The only shared state is the flag, with its
 * mutex, that limits the host line to one per process.
 */
#include "vornic/core/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace vornic::SystemInfo {

namespace {
// An unopenable file gives an empty string, in which no field is found.
std::string readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first line with the key decides: a blank value there ends the search with nothing. Splitting
// at the first colon keeps later colons in the value, and the key must match exactly, case
// included, once trailing blanks are cut.
std::optional<std::string> fieldValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string k = line.substr(0, colon);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    if (k != key) continue;
    std::string v = line.substr(colon + 1);
    size_t start = v.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    v = v.substr(start);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<uint64_t> statusKilobytes(const char* key) {
  auto value = fieldValue(readFile("/proc/self/status"), key);
  if (!value) return std::nullopt;
  try {
    // Parsing stops at the first non-digit, so "12345 kB" gives 12345 * 1024 = 12641280. A value
    // with no leading number, or one too large, throws and ends up as absent.
    return static_cast<uint64_t>(std::stoull(*value)) * 1024ULL;
  } catch (...) {
    return std::nullopt;
  }
}

std::mutex gReporterMutex;
bool gDidLog = false;
}  // namespace

std::string chipNameFromCpuInfo(const std::string& cpuinfo) {
  // Key order outranks line order: a "model name" anywhere in the text wins over an earlier
  // "Hardware".
  for (const char* key : {"model name", "Hardware", "Model"}) {
    if (auto v = fieldValue(cpuinfo, key)) return *v;
  }
  return "UnknownChip";
}

std::string formatMemoryBytes(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // 1572864 bytes enter as 1536 KB and leave as 1.5 MB. The bound on the index keeps huge values
  // in PB, the last unit.
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  // Kilobytes whole, megabytes with one decimal, larger with two, trailing zeros dropped.
  int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
  std::string number = fmt::format("{:.{}f}", value, decimals);
  // Zeros are cut only after a decimal point; otherwise "10" KB would shrink to "1".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + units[unit];
}

std::string summary() {
  struct utsname uts {};
  std::string release = "unknown";
  std::string machine = "unknown";
  if (uname(&uts) == 0) {
    release = uts.release;
    machine = uts.machine;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which must not reach the unsigned product; memory then shows as
  // "0 bytes".
  uint64_t memory = (pages > 0 && pageSize > 0) ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
  return fmt::format("Linux {}, arch={}, chip={}, cores={}/{}, mem={}, rosetta=false", release, machine,
                     chipNameFromCpuInfo(readFile("/proc/cpuinfo")), online, configured, formatMemoryBytes(memory));
}

bool logOnce(const AppLogger& logger) {
  {
    std::lock_guard lock(gReporterMutex);
    if (gDidLog) return false;
    // Set before the line is written, so a concurrent caller may get false while logging is still
    // under way.
    gDidLog = true;
  }
  // Logged with the lock let go: a log observer may hold this thread up (at exit, waiting for
  // the exiting thread), and the next load's call must not wait for it.
  logger.info("Host environment: " + summary());
  return true;
}

std::optional<uint64_t> currentResidentMemoryBytes() { return statusKilobytes("VmRSS"); }
std::optional<uint64_t> peakResidentMemoryBytes() { return statusKilobytes("VmHWM"); }

bool isAppleSilicon() { return false; }
bool isIntelMac() { return false; }

}  // namespace vornic::SystemInfo
