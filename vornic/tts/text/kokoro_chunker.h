#pragma once
// Cuts a text normalised for speech into phoneme-token chunks that each fit one call of the
// Kokoro voice model: sentences, merging of short ones, splitting of long ones at commas,
// semicolons and colons, and the word-level packing of tokens into chunks.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vornic/core/app_logger.h"
#include "vornic/tts/text/multilingual_g2p_model.h"
#include "vornic/tts/text/text_chunk.h"
#include "vornic/tts/text/tts_custom_lexicon.h"
#include "vornic/tts/text/tts_preprocessing_result.h"

namespace vornic::KokoroChunker {

// Word -> phoneme tokens.
using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;
// The token symbols of the voice model's phoneme vocabulary.
using PhonemeSet = std::unordered_set<std::string>;
using Tokens = std::vector<std::string>;

// What every word lookup needs besides the word.
struct WordResolution {
  const Lexicon& lexicon;
  const Lexicon& caseSensitiveLexicon;
  const TtsCustomLexicon* customLexicon;  // absent allowed
  const PhonemeSet& allowed;
  std::optional<MultilingualG2PLanguage> multilingualLanguage;  // absent: English
};

const AppLogger& logger();

// ---- Entry -------------------------------------------------------------------------------

// The phoneme chunks of a normalised text, in order. Throws only what word resolution throws
// (grapheme-to-phoneme model failures).
std::vector<TextChunk> chunk(const std::string& text, const Lexicon& wordToPhonemes, const Lexicon& caseSensitiveLexicon,
                             const std::optional<TtsCustomLexicon>& customLexicon, int targetTokens,
                             bool hasLanguageToken, const PhonemeSet& allowedPhonemes,
                             const std::vector<TtsPhoneticOverride>& phoneticOverrides,
                             std::optional<MultilingualG2PLanguage> multilingualLanguage = std::nullopt);

// Most tokens one chunk may hold: max(targetTokens - (2 or 3) - 12, 1).
int capacityFor(int targetTokens, bool hasLanguageToken);
// Token count up to which sentences are merged: min(max(capacity, 1), 242).
int mergeThreshold(int capacity);

// ---- Sentence level ----------------------------------------------------------------------

// Joins the lines of a text with single spaces, dropping empty lines.
std::string collapseNewlines(const std::string& text);
// Sentences of the text, trimmed and non-empty; the whole text when none is found.
std::vector<std::string> splitIntoSentences(const std::string& text);
// Runs of consecutive sentences joined while their joint count stays within the threshold.
std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, const WordResolution& context,
                                             int capacity);
// base + addition, with no space before a mark that attaches to the preceding text.
std::string appendSegment(const std::string& base, const std::string& addition);
// Pieces of a text cut after every comma, semicolon or colon token.
std::vector<std::string> splitByPunctuation(const std::string& text);
// An over-long segment's punctuation pieces packed greedily within capacity; empty when a piece
// after the first alone needs more (the chunk builder then takes the whole segment).
std::vector<std::string> packPunctuationPieces(const std::string& segment, const WordResolution& context,
                                               int capacity);
// Phoneme tokens a segment needs, counted only up to the first value above capacity.
int tokenCountForSegment(const std::string& segment, const WordResolution& context, int capacity);

// ---- Chunk building ----------------------------------------------------------------------

enum class AtomKind { word, punctuation };
struct AtomToken {
  std::string text;
  AtomKind kind;
  bool operator==(const AtomToken&) const = default;
};

// Apostrophe variants, all written as U+0027 inside words.
const std::vector<std::string>& apostropheCharacters();
// Characters that attach to the preceding text without a space.
const std::vector<std::string>& noPrespaceCharacters();
bool isNoPrespaceCharacter(std::string_view character);

std::vector<AtomToken> tokenizeAtoms(const std::string& text);
// The atoms of a text already cut into characters; `starts`, when given, receives the index of
// each atom's first character.
std::vector<AtomToken> tokenizeAtoms(const std::vector<std::string>& characters, std::vector<size_t>* starts);
bool isWordCharacter(std::string_view character);
// Lower-cased; only letters, marks, decimal digits and U+0027 kept.
std::string normalize(const std::string& word);
// An override's tokens usable by the voice, mapped from IPA when needed; empty when none.
Tokens resolveOverride(const TtsPhoneticOverride& override, const PhonemeSet& allowed);

// Chunks of one segment. wordIndex and overrideIndex carry over between segments; overrides
// are ordered by wordIndex.
std::vector<TextChunk> buildChunks(const std::string& segment, const WordResolution& context, int capacity,
                                   int& wordIndex, const std::vector<TtsPhoneticOverride>& overrides,
                                   size_t& overrideIndex);

// ---- Word pronunciation ------------------------------------------------------------------

// Tokens of a word from the lexicons, suffix rules, the grapheme-to-phoneme models, spelled-out
// numbers or letter names, every one in `allowed`; nothing (and `normalized` added to
// `missing`) when no rule gives a token. Throws the models' errors.
std::optional<Tokens> resolvePhonemes(const std::string& word, const std::string& normalized, const Lexicon& lexicon,
                                      const Lexicon& caseSensitiveLexicon, const PhonemeSet& allowed,
                                      std::set<std::string>& missing,
                                      std::optional<MultilingualG2PLanguage> multilingualLanguage);

std::optional<Tokens> stemS(const std::string& word, const Lexicon& lexicon, const PhonemeSet& allowed);
std::optional<Tokens> stemEd(const std::string& word, const Lexicon& lexicon, const PhonemeSet& allowed);
std::optional<Tokens> stemIng(const std::string& word, const Lexicon& lexicon, const PhonemeSet& allowed);
Tokens appendSSuffix(Tokens tokens);
Tokens appendEdSuffix(Tokens tokens);
Tokens appendIngSuffix(Tokens tokens);
// English words of a number written in decimal digits ("42" -> forty, two), or nothing.
std::optional<std::vector<std::string>> spelledOutTokens(const std::string& word);

// Vowel-like token starts before which a final t becomes a flap in -ed and -ing forms.
const std::unordered_set<std::string>& usTaus();
// Names of the 26 lower-case letters as tokens.
const std::unordered_map<std::string, Tokens>& letterPronunciations();

}  // namespace vornic::KokoroChunker
