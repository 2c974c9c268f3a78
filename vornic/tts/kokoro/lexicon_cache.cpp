/*
 * Holds the process-wide pronunciation tables and prepares and checks the text that goes into a
 * synthesis. loadSimplePhonemeDictionary passes the vocabulary's tokens to the shared cache, which
 * parses the JSON file, keeps the known tokens and publishes both tables together under its mutex.
 * Readers take shared pointers through lexicons and then work without the lock.
 * validateTextHasDictionaryCoverage looks words up in these tables, so the dictionary should be
 * loaded first: with empty tables each word counts as unknown and the grapheme-to-phoneme model is
 * required.
 */
#include "vornic/tts/kokoro/lexicon_cache.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "vornic/core/error.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/tts_constants.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/shared/tts_models.h"
#include "vornic/tts/text/g2p_model.h"
#include "vornic/tts/text/kokoro_vocabulary.h"
#include "vornic/tts/text/unicode_text.h"

namespace fs = std::filesystem;

namespace vornic::KokoroSynthesizer {
namespace {

icu::UnicodeString fromUtf8(const std::string& s) { return icu::UnicodeString::fromUTF8(s); }
std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Compiled once, on first use, and shared by all threads; each caller makes a matcher of its own,
// because a matcher holds match state.
const icu::RegexPattern& whitespacePattern() {
  // Never destroyed: a synthesis may use it while exit destroys static objects.
  static const auto& pattern = *new std::unique_ptr<icu::RegexPattern>([] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        fromUtf8(std::string(TtsConstants::whitespacePattern)), 0, parseError, status));
    if (U_FAILURE(status) || !p) text::icuSetUpFailed("white-space pattern", status);
    return p;
  }());
  return *pattern;
}

// Drops tokens that are not allowed but keeps the word, even with an empty list. With "a" and "b"
// allowed, ["a", "q", "b"] becomes ["a", "b"]. One malformed entry throws, which rejects the whole
// file.
std::shared_ptr<const LexiconCache::Table> filtered(const nlohmann::json& object,
                                                    const std::unordered_set<std::string>& allowed) {
  auto table = std::make_shared<LexiconCache::Table>();
  table->reserve(object.size());
  for (const auto& [word, tokens] : object.items()) {
    if (!tokens.is_array()) throw std::runtime_error("the entry for \"" + word + "\" is not a list of phonemes");
    std::vector<std::string> kept;
    for (const auto& token : tokens) {
      if (!token.is_string()) throw std::runtime_error("the entry for \"" + word + "\" holds a non-text phoneme");
      auto t = token.get<std::string>();
      if (allowed.count(t)) kept.push_back(std::move(t));
    }
    (*table)[word] = std::move(kept);
  }
  return table;
}

int utf16Length(const std::string& s) { return fromUtf8(s).length(); }

}  // namespace

// Starts with empty tables rather than null pointers, so that lexicons can be dereferenced before
// any load.
LexiconCache::LexiconCache()
    : wordToPhonemes_(std::make_shared<const Table>()), caseSensitiveWordToPhonemes_(std::make_shared<const Table>()) {}

void LexiconCache::ensureLoaded(const fs::path& kokoroDirectory, const std::unordered_set<std::string>& allowedTokens) {
  // Held during the whole read, so a second thread waits and then finds the tables loaded. The
  // tokens of the load that succeeded stay in force; a later call with another set returns early.
  std::lock_guard lock(mutex_);
  if (isLoaded_ && !caseSensitiveWordToPhonemes_->empty()) return;
  if (!loadFromCache(kokoroDirectory / fileName, allowedTokens))
    throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
}

// A missing file, or one without lower-case words, returns false and leaves the present tables
// alone. A file that cannot be read or parsed also resets them to empty.
bool LexiconCache::loadFromCache(const fs::path& file, const std::unordered_set<std::string>& allowedTokens) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  std::shared_ptr<const Table> lower, caseSensitive;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    const nlohmann::json json = nlohmann::json::parse(buffer.str());
    if (!json.is_object()) throw std::runtime_error("the top level is not an object");
    // Both members are checked first because json is const, and operator[] on a const object is
    // undefined for a missing key.
    for (const char* member : {"lower", "caseSensitive"}) {
      auto it = json.find(member);
      if (it == json.end() || !it->is_object())
        throw std::runtime_error(std::string("member \"") + member + "\" is missing or not an object");
    }
    lower = filtered(json["lower"], allowedTokens);
    caseSensitive = filtered(json["caseSensitive"], allowedTokens);
  } catch (const std::exception& e) {
    logger().warning("Failed to load lexicon cache: " + describe(e));
    // Points to new empty tables instead of clearing the old ones, which a running synthesis may
    // still hold.
    wordToPhonemes_ = std::make_shared<const Table>();
    caseSensitiveWordToPhonemes_ = std::make_shared<const Table>();
    metrics_ = {};
    isLoaded_ = false;
    return false;
  }
  if (lower->empty()) return false;

  Metrics m;
  // A word "hi" with tokens "h" and "i" adds 1 entry, 2 tokens and 2 + 1 + 1 = 4 UTF-16 units.
  for (const Table* table : {lower.get(), caseSensitive.get()}) {
    for (const auto& [word, tokens] : *table) {
      m.entryCount += 1;
      m.phonemeTokenCount += static_cast<int>(tokens.size());
      m.utf16Length += utf16Length(word);
      for (const auto& t : tokens) m.utf16Length += utf16Length(t);
    }
  }
  wordToPhonemes_ = std::move(lower);
  caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
  metrics_ = m;
  isLoaded_ = true;
  logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_->size()) + " entries");
  return true;
}

// Both pointers are copied under one lock, so the two tables come from the same load.
LexiconCache::Lexicons LexiconCache::lexicons() const {
  std::lock_guard lock(mutex_);
  return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

LexiconCache::Metrics LexiconCache::metrics() const {
  std::lock_guard lock(mutex_);
  return metrics_;
}

LexiconCache& lexiconCache() {
  // Never destroyed: a synthesis may use it while exit destroys static objects.
  static auto& cache = *new LexiconCache();
  return cache;
}

void loadSimplePhonemeDictionary() {
  const fs::path folder = TtsModels::kokoroModelFolder(TtsModels::getCacheDirectory());
  const auto vocabulary = KokoroVocabulary::shared().getVocabulary();
  std::unordered_set<std::string> allowed;
  allowed.reserve(vocabulary.size());
  for (const auto& [token, id] : vocabulary) allowed.insert(token);
  lexiconCache().ensureLoaded(folder, allowed);
}

void ensureRequiredFiles() { requireLexiconAssets()->ensureCoreAssets(); }

// Goes byte by byte, which suits ASCII delimiters: the bytes of a multi-byte UTF-8 character are
// all 0x80 or above and cannot equal one. The text between brackets stays.
std::string removeDelimiterCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (!TtsConstants::isDelimiterCharacter(static_cast<unsigned char>(c))) out += c;
  return out;
}

// Trims twice because removing brackets can bare new blanks: "( hi )" becomes " hi " and then
// "hi".
std::string sanitizeInput(const std::string& text) {
  const icu::UnicodeString first = text::trimWhitespaceAndNewlines(fromUtf8(text));
  if (first.isEmpty()) throw TTSError::processingFailed("Input text is empty");
  const icu::UnicodeString stripped = fromUtf8(removeDelimiterCharacters(toUtf8(first)));
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to stripped without copying it, so that string has to outlive the matcher.
  std::unique_ptr<icu::RegexMatcher> matcher(whitespacePattern().matcher(stripped, status));
  icu::UnicodeString collapsed = U_SUCCESS(status) ? matcher->replaceAll(" ", status) : stripped;
  // A regex failure costs only the collapsing of blanks, not the synthesis.
  if (U_FAILURE(status)) collapsed = stripped;
  const icu::UnicodeString result = text::trimWhitespaceAndNewlines(collapsed);
  if (result.isEmpty()) throw TTSError::processingFailed("Input text is empty after stripping parentheses");
  return toUtf8(result);
}

void validateTextHasDictionaryCoverage(const std::string& text) {
  const auto tables = lexiconCache().lexicons();
  const LexiconCache::Table& words = *tables.word;

  icu::UnicodeString lowered = fromUtf8(text);
  // The root locale makes the result independent of the user's language; Turkish rules, for one,
  // lower-case "I" differently.
  lowered.toLower(icu::Locale::getRoot());
  std::vector<std::string> outside;
  // Reduces a piece to letters, marks, digits and apostrophes before the lookup, with curly single
  // quotes made straight: "don’t!" is looked up as "don't". A piece of punctuation alone is
  // skipped.
  auto consider = [&](const icu::UnicodeString& piece) {
    icu::UnicodeString kept;
    for (int32_t i = 0; i < piece.length(); i = piece.moveIndex32(i, 1)) {
      UChar32 c = piece.char32At(i);
      if (c == 0x2019 || c == 0x2018) c = '\'';
      const int8_t type = u_charType(c);
      const bool letterOrMark = U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK);
      if (letterOrMark || type == U_DECIMAL_DIGIT_NUMBER || c == '\'') kept.append(c);
    }
    if (kept.isEmpty()) return;
    const std::string word = toUtf8(kept);
    if (!words.empty() && words.count(word)) return;
    outside.push_back(word);
  };
  int32_t start = -1;
  // Runs one step past the last character so that a word ending the text is considered too. For
  // "hi yo" the pieces are [0, 2) and, at the end, [3, 5). Steps go by code point, so surrogate
  // pairs stay whole. Eight unknown words, repeats included, end the scan, since one is enough to
  // need the model.
  for (int32_t i = 0; i <= lowered.length() && outside.size() < 8;) {
    const bool atEnd = i == lowered.length();
    const bool space = !atEnd && u_isUWhiteSpace(lowered.char32At(i));
    if (atEnd || space) {
      if (start >= 0) {
        icu::UnicodeString piece(lowered, start, i - start);
        piece.toLower(icu::Locale::getRoot());
        consider(piece);
        start = -1;
      }
      if (atEnd) break;
    } else if (start < 0) {
      start = i;
    }
    i = lowered.moveIndex32(i, 1);
  }
  // A fully covered text returns here without touching the model.
  if (outside.empty()) return;

  // The set removes repeats and sorts, so the message names up to five distinct words in byte
  // order.
  const std::set<std::string> distinct(outside.begin(), outside.end());
  std::string preview;
  int n = 0;
  for (const auto& w : distinct) {
    if (n == 5) break;
    preview += (n++ ? ", " : "") + w;
  }
  try {
    G2PModel::shared().ensureModelsAvailable();
  } catch (const std::exception& e) {
    // Tests only whether the variable exists; its value does not matter.
    if (std::getenv("CI")) {
      std::cout << "Warning: G2P models unavailable in CI environment. OOV words (" << preview
                << ") will be skipped or incorrect." << std::endl;
      return;
    }
    throw TTSError::processingFailed("G2P models unavailable but required for OOV words (" + preview +
                                     "): " + describe(e));
  }
}

}  // namespace vornic::KokoroSynthesizer
