#pragma once
#include <mutex>

#include "vornic/core/app_logger.h"

namespace vornic {

// Makes sure the engine's lexicon cache ("us_lexicon_cache.json") is in the Kokoro model
// folder, downloading it when missing. A failure is only logged.
class LexiconAssetManager {
 public:
  static constexpr const char* lexiconCacheFileName = "us_lexicon_cache.json";

  LexiconAssetManager() = default;
  LexiconAssetManager(const LexiconAssetManager&) = delete;
  LexiconAssetManager& operator=(const LexiconAssetManager&) = delete;

  // Never throws: a missing file that cannot be fetched leaves a warning only.
  void ensureCoreAssets();

 private:
  void ensureLexiconCache();

  AppLogger logger_{"com.vornic.tts", "LexiconAssetManager"};
  std::mutex mutex_;
};

}  // namespace vornic
