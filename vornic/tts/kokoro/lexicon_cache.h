#pragma once
// The pronunciation tables of "us_lexicon_cache.json", loaded once per process and filtered to
// the phoneme tokens the voice model knows; and the checks every synthesis input passes.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/tts/text/kokoro_chunker.h"

namespace vornic::KokoroSynthesizer {

class LexiconCache {
 public:
  using Table = KokoroChunker::Lexicon;
  static constexpr const char* fileName = "us_lexicon_cache.json";

  struct Metrics {
    int entryCount = 0;         // words of both tables
    int phonemeTokenCount = 0;  // tokens of all lists
    int utf16Length = 0;        // UTF-16 code units of every word and token
  };
  // Shared, never changed after a load: a synthesis keeps its tables while another loads.
  struct Lexicons {
    std::shared_ptr<const Table> word;
    std::shared_ptr<const Table> caseSensitive;
  };

  LexiconCache();

  // Reads folder/us_lexicon_cache.json unless a load already succeeded (and gave a non-empty
  // case-sensitive table). Throws TTSError::processingFailed("Missing lexicon cache ...") when
  // the file is absent, unreadable or leaves no word.
  void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::unordered_set<std::string>& allowedTokens);
  Lexicons lexicons() const;
  Metrics metrics() const;

 private:
  // Called with mutex_ held.
  bool loadFromCache(const std::filesystem::path& file, const std::unordered_set<std::string>& allowedTokens);

  mutable std::mutex mutex_;
  std::shared_ptr<const Table> wordToPhonemes_;
  std::shared_ptr<const Table> caseSensitiveWordToPhonemes_;
  Metrics metrics_;
  bool isLoaded_ = false;
};

// The process-wide lexicon cache.
LexiconCache& lexiconCache();

// Loads the shared lexicon cache from the Kokoro model folder with the vocabulary's tokens.
void loadSimplePhonemeDictionary();
// Makes sure the lexicon file is present through the bound lexicon asset manager.
void ensureRequiredFiles();

// Trimmed, brackets removed, white-space runs made one space. Throws
// TTSError::processingFailed for an empty text or one of brackets and blanks only.
std::string sanitizeInput(const std::string& text);
std::string removeDelimiterCharacters(const std::string& text);

// Words outside the lexicon need the grapheme-to-phoneme model: fails when it cannot load
// (only warns when the environment variable CI is set).
void validateTextHasDictionaryCoverage(const std::string& text);

}  // namespace vornic::KokoroSynthesizer
