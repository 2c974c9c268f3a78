#pragma once
// Temporary files created exclusively (never through a name or link that already exists), mode
// 0600 unless a caller asks for an ordinary file's, and read back through their own descriptor,
// so nobody can swap the file under us between writing and reading. A named one carries its
// maker in its name and is locked while it lives, closed or not (TemporaryNames), so that what a
// killed process leaves can be told from what a running one writes.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vornic/core/temporary_names.h"

namespace vornic {

class PrivateTemporaryFile {
 public:
  // A new file beside `target`, named "." + its name + ".partial-" + a random part, so the
  // final rename stays on one file system. Throws std::filesystem::filesystem_error with the
  // reason of the failing call.
  static PrivateTemporaryFile beside(const std::filesystem::path& target);
  // A new file in `folder` named prefix + a random part + suffix.
  static PrivateTemporaryFile in(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view suffix = {});

  enum class Naming {
    unnamedWhenPossible,
    temporaryName,  // as on a file system without unnamed files
  };
  // A new file in `target`'s folder that has no name while it is written (O_TMPFILE), so that a
  // process killed meanwhile leaves nothing; where the file system has no unnamed files it is
  // named as by beside(). `mode` goes to the kernel, which applies the umask: 0600 for a private
  // file, 0666 for an ordinary one. path() is then `target`, for messages only.
  static PrivateTemporaryFile unnamedBeside(const std::filesystem::path& target, unsigned mode = 0600,
                                            Naming naming = Naming::unnamedWhenPossible);

  PrivateTemporaryFile(PrivateTemporaryFile&& other) noexcept;
  PrivateTemporaryFile& operator=(PrivateTemporaryFile&&) = delete;
  PrivateTemporaryFile(const PrivateTemporaryFile&) = delete;
  // Removes the file unless it was kept or moved away, then lets its lock go.
  ~PrivateTemporaryFile();

  const std::filesystem::path& path() const { return path_; }
  // Open for reading and writing until close(); -1 afterwards.
  int descriptor() const { return fd_; }

  // Writes every byte (retrying short writes); throws filesystem_error.
  void write(const void* data, std::size_t bytes);
  // Closes the descriptor; a failing close (a late write error) throws filesystem_error.
  void close();
  // Closes if open, then renames the file over `destination` (an unnamed file is first linked
  // under a temporary name beside it); nothing is removed afterwards.
  void moveTo(const std::filesystem::path& destination);
  // Leaves the file in place when this object ends.
  void keep() { kept_ = true; }

  // A fresh name beside `target` of the form beside() uses (naming this process), for a file the
  // caller makes itself and locks with TemporaryNames::lockNewFile.
  static std::filesystem::path temporaryNameBeside(const std::filesystem::path& target);
  // A fresh name of that form, locked while the claim lives, for an entry the caller makes
  // itself (a folder moved aside). Throws std::filesystem::filesystem_error.
  static TemporaryNames::Claim claimNameBeside(const std::filesystem::path& target);
  // Removes the entries of `folder` (and with `recursive` of the folders below it) named as by
  // beside() or claimNameBeside() that are abandoned (TemporaryNames::removeAbandoned). Never fails.
  static void removeAbandoned(const std::filesystem::path& folder, bool recursive);

 private:
  PrivateTemporaryFile(std::filesystem::path path, int fd, bool unnamed = false)
      : path_(std::move(path)), fd_(fd), unnamed_(unnamed) {}
  static PrivateTemporaryFile create(const std::filesystem::path& folder, const std::string& prefix,
                                     std::string_view suffix, unsigned mode = 0600);

  std::filesystem::path path_;
  int fd_ = -1;
  int lock_ = -1;  // holds the lock once fd_ is closed, until the name is gone or moved
  bool kept_ = false;
  bool unnamed_ = false;
};

// The whole content of a file. Throws std::filesystem::filesystem_error carrying the reason
// of the call that failed (a directory fails with "Is a directory", never with "Success").
std::string readFileContents(const std::filesystem::path& file);

}  // namespace vornic
