#pragma once
// Fetches single files from plain addresses into fixed places on disk.
#include <filesystem>
#include <functional>
#include <string>

#include "vornic/core/app_logger.h"
#include "vornic/core/error.h"
#include "vornic/hub/download_utils.h"

namespace vornic::AssetDownloader {

class Error : public vornic::Error {
 public:
  enum class Kind { invalidResponse };
  // statusCode -1: the reply was not an HTTP reply.
  static Error invalidResponse(const std::string& description, int statusCode) {
    return Error(description, statusCode);
  }
  Kind kind() const { return Kind::invalidResponse; }
  const std::string& description() const { return description_; }
  int statusCode() const { return statusCode_; }

 private:
  Error(const std::string& description, int statusCode)
      : vornic::Error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                      description),
        description_(description),
        statusCode_(statusCode) {}
  std::string description_;
  int statusCode_;
};

// How the received body becomes the file. The callbacks may run on any thread.
struct TransferMode {
  enum class Kind { data, file };
  using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
  using FileMover =
      std::function<void(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination)>;

  Kind kind = Kind::data;
  DataWriter writer;
  FileMover mover;

  static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), {}}; }
  static TransferMode file(FileMover mover) { return {Kind::file, {}, std::move(mover)}; }
};

// Writes to a temporary file beside the destination and renames it into place.
void defaultDataWriter(const std::string& bytes, const std::filesystem::path& destination);
// Replaces the destination with the temporary file.
void defaultFileMover(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination);

struct Descriptor {
  std::string description;
  std::string remoteURL;
  std::filesystem::path destinationURL;
  bool skipIfExists = true;
  TransferMode transferMode = TransferMode::data(defaultDataWriter);
};

// Returns the destination; an existing file is returned at once when skipIfExists is set.
std::filesystem::path ensure(const Descriptor& descriptor,
                             const DownloadUtils::HubSession& session = DownloadUtils::sharedSession(),
                             const AppLogger& logger = AppLogger("AssetDownloader"));

// The body of a 2xx reply.
std::string fetchData(const std::string& url, const std::string& description,
                      const DownloadUtils::HubSession& session = DownloadUtils::sharedSession(),
                      const AppLogger& logger = AppLogger("AssetDownloader"));

}  // namespace vornic::AssetDownloader
