#pragma once
// The voice model's phoneme vocabulary: token symbol -> input id, read from "vocab_index.json"
// in the Kokoro model folder and downloaded from the hub when missing.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vornic/core/app_logger.h"

namespace vornic {

class KokoroVocabulary {
 public:
  using Map = std::unordered_map<std::string, int32_t>;
  static constexpr const char* fileName = "vocab_index.json";

  // The process-wide instance, created on first use.
  static KokoroVocabulary& shared();

  // A separate instance (tests).
  KokoroVocabulary() = default;
  KokoroVocabulary(const KokoroVocabulary&) = delete;
  KokoroVocabulary& operator=(const KokoroVocabulary&) = delete;

  // The map, loaded (and downloaded when missing) on first use. Throws TTSError
  // (processingFailed for unreadable or malformed files, downloadFailed when the download
  // fails); cache folder and hub address errors propagate. A failed load is retried next call.
  Map getVocabulary();

  // Forgets the map, so that the next call loads it again (tests).
  void unloadForTesting();

 private:
  // The map read from the file, and the line saying what was read.
  struct Loaded {
    Map map;
    std::string line;
  };
  Loaded loadVocabulary();
  void downloadVocabularyFile(const std::filesystem::path& cacheDirectory);

  AppLogger logger_{"com.vornic.tts", "KokoroVocabulary"};
  Map vocabulary_;
  bool isLoaded_ = false;
  // Guards the map alone: a load (its download, its reading, its logging) runs without it, as a
  // log observer is the caller's code and may hold the loading thread up (at exit, for ever)
  // while other syntheses would wait for the lock with nothing to end their wait. Callers that
  // find the map not loaded meanwhile each load it; the first to finish stores it.
  std::mutex mutex_;
};

}  // namespace vornic
