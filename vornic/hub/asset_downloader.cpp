/*
 * Brings a file from a plain address to a fixed place on disk, or a reply's body into memory.
 * ensure sends a request without a token, then gives the body to the descriptor's writer or a
 * downloaded temporary file to its mover. The status is checked before either runs, so a refused
 * request leaves the destination as it was. Both default callbacks end in moveInto.
 */
#include "vornic/hub/asset_downloader.h"

#include <system_error>

#include "vornic/core/private_temporary_file.h"

namespace fs = std::filesystem;

namespace vornic::AssetDownloader {

namespace {

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void moveInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  // A rename cannot cross file systems, so the bytes are copied instead; the source goes only
  // after the copy succeeded, since a failed copy throws first.
  if (ec == std::errc::cross_device_link) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    removeQuietly(from);
    return;
  }
  if (ec) throw fs::filesystem_error("cannot move file into place", from, to, ec);
}

}  // namespace

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
  PrivateTemporaryFile temporary = PrivateTemporaryFile::beside(destination);
  temporary.write(bytes.data(), bytes.size());
  temporary.close();
  moveInto(temporary.path(), destination);
  // Reached only once the move succeeded; a throw before it leaves the temporary to be removed at
  // scope end.
  temporary.keep();
}

void defaultFileMover(const fs::path& temporaryFile, const fs::path& destination) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link is removed too instead of
  // passing for absent.
  if (fs::exists(fs::symlink_status(destination, ec))) fs::remove(destination);
  moveInto(temporaryFile, destination);
}

fs::path ensure(const Descriptor& descriptor, const DownloadUtils::HubSession& session, const AppLogger& logger) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code ec;
  // An error from the check counts as absent and leads to a download.
  if (descriptor.skipIfExists && fs::exists(destination, ec)) return destination;
  // A bare name such as "a.bin" has an empty parent, which create_directories would reject.
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  logger.info("Downloading " + descriptor.description + "\u2026");

  const HttpRequest request = session.makePlainRequest(descriptor.remoteURL);
  if (descriptor.transferMode.kind == TransferMode::Kind::data) {
    const HttpResponse response = HttpClient::send(request);
    if (!response.isSuccess()) {
      throw Error::invalidResponse(descriptor.description, static_cast<int>(response.statusCode));
    }
    descriptor.transferMode.writer(response.body, destination);
  } else {
    // Removed when this scope ends, whatever the mover did with it.
    PrivateTemporaryFile temporary = PrivateTemporaryFile::beside(destination);
    const HttpResponse response = HttpClient::download(request, temporary);
    if (!response.isSuccess()) {
      throw Error::invalidResponse(descriptor.description, static_cast<int>(response.statusCode));
    }
    temporary.close();
    descriptor.transferMode.mover(temporary.path(), destination);
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::string fetchData(const std::string& url, const std::string& description, const DownloadUtils::HubSession& session,
                      const AppLogger& logger) {
  logger.debug("Fetching " + description + " from " + url);
  const HttpResponse response = HttpClient::send(session.makePlainRequest(url));
  if (!response.isSuccess()) throw Error::invalidResponse(description, static_cast<int>(response.statusCode));
  return response.body;
}

}  // namespace vornic::AssetDownloader
