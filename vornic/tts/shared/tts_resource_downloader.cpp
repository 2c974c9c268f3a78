#include "vornic/tts/shared/tts_resource_downloader.h"

#include "vornic/core/app_logger.h"
#include "vornic/hub/asset_downloader.h"
#include "vornic/hub/download_utils.h"
#include "vornic/hub/model_registry.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_models.h"

namespace vornic::TtsResourceDownloader {

std::filesystem::path ensureLexiconFile(const std::string& name) {
  // The name becomes both a path on disk and a hub path: only a plain file name may do that.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw TTSError::processingFailed("Invalid lexicon file name: " + name);

  const std::filesystem::path folder = TtsModels::kokoroModelFolder(TtsModels::getCacheDirectory());
  std::filesystem::create_directories(folder);
  const std::filesystem::path destination = folder / name;
  std::error_code ec;
  if (std::filesystem::exists(destination, ec)) return destination;

  const std::string remoteURL = ModelRegistry::resolveModel(kokoroRepository, name);
  static const AppLogger logger("com.vornic.tts", "TtsResourceDownloader");
  AssetDownloader::Descriptor descriptor;
  descriptor.description = name;
  descriptor.remoteURL = remoteURL;
  descriptor.destinationURL = destination;
  descriptor.skipIfExists = true;
  descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter);
  try {
    return AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger);
  } catch (const std::exception& e) {
    throw TTSError::modelNotFound("Failed to download " + name + ": " + describe(e));
  }
}

}  // namespace vornic::TtsResourceDownloader
