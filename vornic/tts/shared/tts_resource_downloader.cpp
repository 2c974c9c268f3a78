/*
 * Puts single Kokoro resources, lexicon files and voice embeddings, into the model folder of the
 * synthesis cache. Both kinds follow the same path: the name is checked, the folder is created, a
 * file already on disk ends the work, and otherwise the file is fetched from the hub and written.
 * Lexicon files go through the asset downloader, while voices are fetched as bytes by
 * downloadVoiceEmbedding and stored by ensureVoiceEmbedding. Failed fetches of either kind surface
 * as TTSError::modelNotFound.
 */
#include "vornic/tts/shared/tts_resource_downloader.h"

#include "vornic/core/app_logger.h"
#include "vornic/hub/asset_downloader.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_registry.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_models.h"

namespace vornic::TtsResourceDownloader {
namespace {

const AppLogger& logger() {
  static const auto* log = new AppLogger("TtsResourceDownloader");  // never destroyed: see AppLogger
  return *log;
}

TTSError voiceUnavailable(const std::string& voice, const std::string& reason) {
  return TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " + reason);
}

}  // namespace

// Compares against ASCII ranges, so the result does not depend on the locale and bytes of
// non-ASCII letters are refused. Since dots and slashes fail too, a name such as "../x" cannot
// leave the voices folder.
bool isPlainVoiceName(std::string_view voice) {
  if (voice.empty() || voice.size() > 64) return false;
  for (char c : voice) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path ensureLexiconFile(const std::string& name) {
  // The name becomes both a path on disk and a hub path: only a plain file name may do that.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw TTSError::processingFailed("Invalid lexicon file name: " + name);

  const std::filesystem::path folder = TtsModels::kokoroModelFolder(TtsModels::getCacheDirectory());
  std::filesystem::create_directories(folder);
  const std::filesystem::path destination = folder / name;
  std::error_code ec;
  // With the error_code overload a failing check does not throw; it reads as "not there" and the
  // code goes on to the download.
  if (std::filesystem::exists(destination, ec)) return destination;

  // Resolved outside the try block below, so an address error keeps its own type instead of
  // becoming modelNotFound.
  const std::string remoteURL = ModelRegistry::resolveModel(kokoroRepository, name);
  AssetDownloader::Descriptor descriptor;
  descriptor.description = name;
  descriptor.remoteURL = remoteURL;
  descriptor.destinationURL = destination;
  descriptor.skipIfExists = true;
  descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter);
  try {
    return AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger());
  } catch (const std::exception& e) {
    throw TTSError::modelNotFound("Failed to download " + name + ": " + describe(e));
  }
}

std::filesystem::path voicesDirectory() {
  return TtsModels::kokoroModelFolder(TtsModels::getCacheDirectory()) / "voices";
}

std::string downloadVoiceEmbedding(const std::string& voice) {
  if (!isPlainVoiceName(voice)) throw voiceUnavailable(voice, "not a plain voice name");
  const std::string url = ModelRegistry::resolveModel(kokoroRepository, "voices/" + voice + ".json");
  logger().debug("Fetching " + voice + " voice embedding JSON from " + url);
  HttpResponse response;
  try {
    response = HttpClient::send(DownloadUtils::sharedSession().makePlainRequest(url));
  } catch (const std::exception& e) {
    throw voiceUnavailable(voice, describe(e));
  }
  // A completed request can still carry an error status, whose body must not be taken for a voice
  // file.
  if (!response.isSuccess()) {
    const auto inner = AssetDownloader::Error::invalidResponse(voice + " voice embedding JSON",
                                                               static_cast<int>(response.statusCode));
    throw voiceUnavailable(voice, inner.localizedDescription());
  }
  logger().info("Downloaded voice embedding JSON for " + voice);
  // The body is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(response.body);
}

void ensureVoiceEmbedding(const std::string& voice) {
  // Checked before the name is joined to a path, ahead of the same check in
  // downloadVoiceEmbedding, which a cached file would never reach.
  if (!isPlainVoiceName(voice)) throw voiceUnavailable(voice, "not a plain voice name");
  const std::filesystem::path folder = voicesDirectory();
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / (voice + ".json");
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return;
  const std::string bytes = downloadVoiceEmbedding(voice);
  AssetDownloader::defaultDataWriter(bytes, file);
  logger().info("Voice embedding cached: " + voice);
}

}  // namespace vornic::TtsResourceDownloader
