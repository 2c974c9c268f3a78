#pragma once
// A new private output file that appears at its name only once it is complete.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vornic::quillo {

// A file of mode 0600 that is written without a name and linked to `path` by commit(), so that
// a reader never sees it half written and a process stopped at any point (SIGTERM, SIGKILL)
// leaves nothing behind: until then it is an unnamed file in the path's folder (O_TMPFILE),
// which vanishes with the process. Where the file system has no unnamed files, it is written
// under a private temporary name in that folder, renamed at commit() and removed when the
// object goes uncommitted (only a killed process leaves that one behind). Nothing already at
// `path`, a file or a link, is ever replaced or followed: the constructor and commit() refuse.
class PrivateOutputFile {
 public:
  enum class Kind {
    unnamedWhenPossible,
    temporaryName,  // as on a file system without unnamed files
  };

  // Throws when something is already at `path` or the file cannot be created.
  explicit PrivateOutputFile(std::string path, Kind kind = Kind::unnamedWhenPossible);
  ~PrivateOutputFile();  // an uncommitted file is removed
  PrivateOutputFile(const PrivateOutputFile&) = delete;
  PrivateOutputFile& operator=(const PrivateOutputFile&) = delete;

  // Both throw on failure.
  void write(const std::uint8_t* data, std::size_t size);
  void writeAt(const std::uint8_t* data, std::size_t size, std::uint64_t offset);
  // Gives the file its name and closes it. Throws on failure, leaving nothing at `path`.
  void commit();

  const std::string& path() const { return path_; }
  // The private temporary name; empty while the file has none.
  const std::string& temporaryPath() const { return temporaryPath_; }

 private:
  [[noreturn]] void fail(const std::string& what, int error) const;

  std::string path_;
  std::string temporaryPath_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace vornic::quillo
