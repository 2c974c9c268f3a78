/*
 * Asks the downloader for the lexicon cache file when the core assets are requested, and turns
 * whatever it throws into a warning so that the caller can go on.
 */
#include "vornic/tts/text/lexicon_asset_manager.h"

#include "vornic/core/error.h"
#include "vornic/tts/shared/tts_resource_downloader.h"

namespace vornic {

void LexiconAssetManager::ensureCoreAssets() { ensureLexiconCache(); }

void LexiconAssetManager::ensureLexiconCache() {
  try {
    (void)TtsResourceDownloader::ensureLexiconFile(lexiconCacheFileName);
  } catch (const std::exception& e) {
    logger_.warning("Failed to download lexicon cache: " + describe(e));
  } catch (...) {
    logger_.warning("Failed to download lexicon cache: unknown error");
  }
}

}  // namespace vornic
