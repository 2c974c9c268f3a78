/*
 * Maps the base directory to the repository folder and makes sure that what a caller asks for is
 * on disk, downloading only what is absent. ensureModels comes first; ensureMimiEncoder calls it
 * itself, while ensureConstants and ensureVoice take the folder it returned. Whole-repository and
 * encoder downloads are checked on disk afterwards, whereas a voice is parsed in memory before it
 * is saved.
 */
#include "vornic/tts/pocket/pocket_tts_resource_downloader.h"

#include "vornic/core/app_logger.h"
#include "vornic/hub/asset_downloader.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/model_registry.h"
#include "vornic/hub/repo.h"
#include "vornic/tts/pocket/pocket_tts_constants_loader.h"
#include "vornic/tts/shared/tts_models.h"

namespace vornic::PocketTtsResourceDownloader {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const auto* log = new AppLogger("PocketTtsResourceDownloader");  // never destroyed: see AppLogger
  return *log;
}

// For a directory of /data this gives /data/Models/pocket-tts.
fs::path repositoryFolder(const std::optional<fs::path>& directory) {
  const fs::path base = directory ? *directory : TtsModels::getCacheDirectory();
  return base / PocketTtsConstants::defaultModelsSubdirectory / Repo(Repo::pocketTts).folderName();
}

std::vector<std::string> missingEntries(const fs::path& repo) {
  std::vector<std::string> missing;
  for (const auto& name : ModelNames::PocketTTS::requiredModels()) {
    std::error_code ec;
    // The error_code overload does not throw: an entry that cannot be examined counts as missing
    // and is named in the error.
    if (!fs::exists(repo / std::string(name), ec)) missing.emplace_back(name);
  }
  return missing;
}

}  // namespace

fs::path ensureModels(const std::optional<fs::path>& directory, const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path repo = repositoryFolder(directory);
  if (DownloadUtils::isRepositoryCached(repo, ModelNames::PocketTTS::requiredModels())) {
    logger().info("PocketTTS models found in cache");
    return repo;
  }
  logger().info("Downloading PocketTTS models from HuggingFace...");
  // Takes the parent folder, not repo. The files must still end up in repo, since that is where
  // the check below looks.
  DownloadUtils::downloadRepo(Repo::pocketTts, repo.parent_path(), std::nullopt, progressHandler);
  // A download that reports success must have brought every entry.
  const auto missing = missingEntries(repo);
  if (!missing.empty()) {
    std::string names;
    // The separator goes before every name but the first, giving "a, b".
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    throw PocketTTSError::downloadFailed("PocketTTS repository is missing " + names + " after download");
  }
  return repo;
}

fs::path ensureMimiEncoder(const std::optional<fs::path>& directory) {
  // May download the whole repository, so a caller that only wants to clone can wait for that too.
  const fs::path repo = ensureModels(directory);
  const fs::path encoder = repo / std::string(ModelNames::PocketTTS::mimiEncoderFile);
  if (DownloadUtils::isRepositoryCached(encoder, {})) {
    logger().info("Mimi encoder found in cache");
    return encoder;
  }
  logger().info("Downloading Mimi encoder for voice cloning...");
  DownloadUtils::downloadSubdirectory(Repo::pocketTts, std::string(ModelNames::PocketTTS::mimiEncoderFile), repo);
  // The disk decides, not the download call's return: the path is handed out only if the encoder
  // is now found.
  if (DownloadUtils::isRepositoryCached(encoder, {})) return encoder;
  throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

// Fetches nothing itself, so the folder should come from ensureModels.
PocketTtsConstantsBundle ensureConstants(const fs::path& repoDirectory) {
  return PocketTtsConstantsLoader::load(repoDirectory);
}

PocketTtsVoiceData ensureVoice(const std::string& voice, const fs::path& repoDirectory) {
  const std::string clean = PocketTtsConstantsLoader::cleanVoiceName(voice);
  // The cleaned name becomes part of a file path and a URL; with nothing left of it, the stem
  // would be a bare "_audio_prompt".
  if (clean.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
  const std::string stem = clean + "_audio_prompt";
  const fs::path file = repoDirectory / std::string(ModelNames::PocketTTS::constantsBinDir) / (stem + ".bin");
  std::error_code ec;
  // An existing file is used as it is and is not downloaded again. A failed existence check reads
  // as absent and leads to a download.
  if (fs::exists(file, ec)) return PocketTtsConstantsLoader::loadVoice(voice, repoDirectory);

  logger().info("Downloading voice '" + clean + "' from HuggingFace...");
  // Joined with "/" rather than fs::path, because this is a URL path and must not take on the
  // platform's separator.
  const std::string url = ModelRegistry::resolveModel(Repo(Repo::pocketTts).remotePath(),
                                                      std::string(ModelNames::PocketTTS::constantsBinDir) + "/" + stem + ".bin");
  const std::string bytes =
      AssetDownloader::fetchData(url, clean + " voice prompt", DownloadUtils::sharedSession(), logger());
  // Checked before anything is written: an error page or a cut body never reaches the cache.
  PocketTtsVoiceData data = PocketTtsConstantsLoader::voiceFromBytes(stem, bytes);
  // Creates the constants folder if needed; one that already exists is no error.
  fs::create_directories(file.parent_path());
  AssetDownloader::defaultDataWriter(bytes, file);
  // Whole kilobytes, rounded down: 1536 bytes are logged as 1 KB.
  logger().info("Downloaded voice '" + clean + "' (" + std::to_string(bytes.size() / 1024) + " KB)");
  // Parsed from the downloaded bytes, so the new file is not read back.
  return data;
}

}  // namespace vornic::PocketTtsResourceDownloader
