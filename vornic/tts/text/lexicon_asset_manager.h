#pragma once
#include "vornic/core/app_logger.h"

namespace vornic {

// Makes sure the engine's lexicon cache ("us_lexicon_cache.json") is in the Kokoro model
// folder, downloading it when missing. A failure is only logged. Holds no lock: its download and
// its logging (a log observer is the caller's code, which may hold the thread up at exit for
// ever) must not keep other syntheses waiting; callers that find the file missing meanwhile each
// fetch it, and the file is put in place whole.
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
};

}  // namespace vornic
