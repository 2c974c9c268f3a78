#include "vornic/hub/asset_downloader.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vornic::AssetDownloader {

namespace {

fs::path temporaryBeside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::string name = ".";
  name += target.filename().string();
  name += fmt::format(".partial-{}-{:08x}-{}", ::getpid(), rd(), counter.fetch_add(1));
  return target.parent_path() / name;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void moveInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    removeQuietly(from);
    return;
  }
  if (ec) throw fs::filesystem_error("cannot move file into place", from, to, ec);
}

}  // namespace

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
  const fs::path temporary = temporaryBeside(destination);
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (!out) throw fs::filesystem_error("cannot write file", temporary, std::error_code(errno, std::generic_category()));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    removeQuietly(temporary);
    throw fs::filesystem_error("cannot write file", destination, std::make_error_code(std::errc::io_error));
  }
  try {
    moveInto(temporary, destination);
  } catch (...) {
    removeQuietly(temporary);
    throw;
  }
}

void defaultFileMover(const fs::path& temporaryFile, const fs::path& destination) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) fs::remove(destination);
  moveInto(temporaryFile, destination);
}

fs::path ensure(const Descriptor& descriptor, const DownloadUtils::HubSession& session, const AppLogger& logger) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code ec;
  if (descriptor.skipIfExists && fs::exists(destination, ec)) return destination;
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
    const fs::path temporary = temporaryBeside(destination);
    const HttpResponse response = HttpClient::download(request, temporary);
    if (!response.isSuccess()) {
      removeQuietly(temporary);
      throw Error::invalidResponse(descriptor.description, static_cast<int>(response.statusCode));
    }
    try {
      descriptor.transferMode.mover(temporary, destination);
    } catch (...) {
      removeQuietly(temporary);
      throw;
    }
    removeQuietly(temporary);  // a mover that copied leaves it behind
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
