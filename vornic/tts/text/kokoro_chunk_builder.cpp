// The word level of the chunker: atoms, token lookup per word and packing into chunks.
#include <unicode/uchar.h>

#include <algorithm>

#include "vornic/tts/text/kokoro_chunker.h"
#include "vornic/tts/text/apostrophes.h"
#include "vornic/tts/text/phoneme_mapper.h"
#include "vornic/tts/text/unicode_text.h"

namespace vornic::KokoroChunker {
namespace {

using text::characters;
using text::firstScalar;

// The whole character must match, so an apostrophe carrying a combining mark is not found here.
bool isApostrophe(std::string_view c) {
  const auto& set = apostropheCharacters();
  return std::find(set.begin(), set.end(), c) != set.end();
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// The pending chunk of one buildChunks call.
struct PendingChunk {
  Tokens phonemes;
  // Always equals phonemes.size(), so every push or pop on phonemes must change it too.
  int count = 0;
  std::vector<std::string> atoms;
  std::vector<std::string> words;
  // True while the last token belongs to a word: the next word then needs a " " token before it,
  // while one that follows a mark does not.
  bool lastWasWord = false;

  bool empty() const { return phonemes.empty(); }

  // Moves the content out as one chunk and resets the object so that it can be filled again.
  // Without phonemes no chunk is made, so callers need not check first.
  void flushInto(std::vector<TextChunk>& chunks) {
    if (phonemes.empty()) return;
    // A word's own tokens can include a space, and a cut may fall right after it; a chunk should
    // not end in that pause.
    if (phonemes.back() == " ") {
      phonemes.pop_back();
      --count;
    }
    std::string text;
    for (const auto& atom : atoms) {
      std::string a = text::trimmed(atom);
      if (a.empty()) continue;
      if (text.empty()) {
        text = std::move(a);
      } else if (isNoPrespaceCharacter(characters(a).front())) {
        text += a;
      } else {
        text += " " + a;
      }
    }
    TextChunk chunk;
    chunk.words = std::move(words);
    chunk.atoms = std::move(atoms);
    chunk.phonemes = std::move(phonemes);
    chunk.text = text::trimmed(text);
    chunks.push_back(std::move(chunk));
    // A moved-from vector has an unspecified content, so it is cleared before reuse.
    phonemes.clear();
    atoms.clear();
    words.clear();
    count = 0;
    lastWasWord = false;
  }
};

}  // namespace

const std::vector<std::string>& apostropheCharacters() {
  // Never destroyed, as every table and pattern here: a synthesis may use them while exit runs.
  static const auto& set = *new std::vector<std::string>([] {
    std::vector<std::string> out;
    for (char32_t a : text::apostropheScalars) {
      out.emplace_back();
      text::appendScalar(out.back(), a);
    }
    return out;
  }());
  return set;
}

const std::vector<std::string>& noPrespaceCharacters() {
  static const auto& set = *new std::vector<std::string>{
      ",", ";", ":", "!", "?", ".", "\u2026", "\u2014", "\u2013", "'", "\"", ")", "]", "}", "\u201D", "\u2019"};
  return set;
}

bool isNoPrespaceCharacter(std::string_view character) {
  const auto& set = noPrespaceCharacters();
  return std::find(set.begin(), set.end(), character) != set.end();
}

bool isWordCharacter(std::string_view c) {
  if (c.empty()) return false;
  // The front end counts words for pronunciation overrides by this same rule.
  const icu::UnicodeString cluster = text::fromUtf8(c);
  return text::isWordCluster(cluster, 0, cluster.length());
}

std::vector<AtomToken> tokenizeAtoms(const std::string& text) { return tokenizeAtoms(characters(text), nullptr); }

// Walks the characters once, gathering word characters until white space or a mark ends the word.
// Entries of `starts` run parallel to the atoms: "Hi, you" gives "Hi" at 0, "," at 2 and "you" at
// 4.
std::vector<AtomToken> tokenizeAtoms(const std::vector<std::string>& characters, std::vector<size_t>* starts) {
  std::vector<AtomToken> atoms;
  std::string word;
  size_t wordStart = 0;
  auto flushWord = [&] {
    if (word.empty()) return;
    atoms.push_back({std::move(word), AtomKind::word});
    if (starts) starts->push_back(wordStart);
    word.clear();
  };
  for (size_t i = 0; i < characters.size(); ++i) {
    const std::string& c = characters[i];
    // The first scalar decides, so a space with a combining mark attached still separates words
    // and is dropped whole.
    if (text::isWhitespaceOrNewline(static_cast<UChar32>(firstScalar(c)))) {
      flushWord();
    } else if (isWordCharacter(c)) {
      if (word.empty()) wordStart = i;
      // One spelling lets lexicon lookups match whichever apostrophe was typed; normalize keeps
      // U+0027 but would drop U+2019.
      word += isApostrophe(c) ? std::string("'") : c;
    } else {
      flushWord();
      atoms.push_back({c, AtomKind::punctuation});
      if (starts) starts->push_back(i);
    }
  }
  flushWord();
  return atoms;
}

// The result can be empty, for instance for a word made only of a sign like "½", whose category is
// neither letter, mark nor decimal digit. Callers treat such a word as silent.
std::string normalize(const std::string& word) {
  std::string out;
  for (char32_t s : text::scalars(text::lowercased(word))) {
    const auto u = static_cast<UChar32>(s);
    const int32_t mask = U_GET_GC_MASK(u);
    if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || s == U'\'') text::appendScalar(out, s);
  }
  return out;
}

// Tries the tokens as given, then their IPA mapping, then the mapping of the scalar tokens; the
// first non-empty result wins.
Tokens resolveOverride(const TtsPhoneticOverride& override, const PhonemeSet& allowed) {
  Tokens direct;
  for (const auto& t : override.tokens)
    if (allowed.count(t)) direct.push_back(t);
  // One usable token is enough to stop here: the others are dropped without being mapped.
  if (!direct.empty()) return direct;
  if (Tokens mapped = PhonemeMapper::mapIPA(override.tokens, allowed); !mapped.empty()) return mapped;
  if (!override.scalarTokens.empty()) {
    if (Tokens mapped = PhonemeMapper::mapIPA(override.scalarTokens, allowed); !mapped.empty()) return mapped;
  }
  return {};
}

// Fills one pending chunk atom by atom and flushes it when the next atom would not fit. Each word
// takes its tokens from the first source that gives some: override, custom lexicon, then
// resolvePhonemes.
std::vector<TextChunk> buildChunks(const std::string& segment, const WordResolution& context, int capacity,
                                   int& wordIndex, const std::vector<TtsPhoneticOverride>& overrides,
                                   size_t& overrideIndex) {
  const auto atoms = tokenizeAtoms(segment);
  std::vector<TextChunk> chunks;
  if (atoms.empty()) return chunks;

  PendingChunk pending;
  std::set<std::string> warnedCustomWords;
  std::set<std::string> missing;

  for (const auto& atom : atoms) {
    if (atom.kind == AtomKind::punctuation) {
      // lastWasWord stays as it was, so the words on either side of a dropped mark still get a
      // space between them.
      if (!context.allowed.count(atom.text)) continue;  // a mark the voice cannot say
      if (!pending.empty() && pending.count + 1 > capacity) pending.flushInto(chunks);
      pending.phonemes.push_back(atom.text);
      pending.atoms.push_back(atom.text);
      pending.count += 1;
      pending.lastWasWord = false;
      continue;
    }

    const std::string& w = atom.text;
    const std::string n = normalize(w);
    if (n.empty()) {
      // Silent words count as well; otherwise every later override would land on the wrong word.
      ++wordIndex;
      continue;
    }

    Tokens tokens;
    // Relies on the overrides being sorted by wordIndex. At most one is used per word: of two for
    // word 5, the first is consumed here and the second is skipped as stale at word 6, even if the
    // first gave no tokens.
    while (overrideIndex < overrides.size()) {
      const auto& o = overrides[overrideIndex];
      if (o.wordIndex < wordIndex) {
        logger().warning("Skipping stale phonetic override for word: " + o.word + " (index " +
                         std::to_string(o.wordIndex) + ")");
        ++overrideIndex;
        continue;
      }
      if (o.wordIndex == wordIndex) {
        ++overrideIndex;
        tokens = resolveOverride(o, context.allowed);
        if (tokens.empty())
          logger().warning("Phonetic override for word index " + std::to_string(o.wordIndex) + " (word: " + o.word +
                           ") produced no valid tokens; falling back to lexicon");
      }
      break;
    }

    if (tokens.empty() && context.customLexicon) {
      // Looked up as written, case included, not in the normalized form.
      if (auto entry = context.customLexicon->phonemes(w)) {
        Tokens invalid;
        for (const auto& t : *entry) {
          if (context.allowed.count(t)) {
            tokens.push_back(t);
          } else if (invalid.size() < 12) {
            invalid.push_back(t);
          }
        }
        // Entries with at least one usable token are spoken without a warning; the others are
        // reported once per word and segment.
        if (tokens.empty() && warnedCustomWords.insert(w).second) {
          if (invalid.empty()) {
            logger().warning("Custom lexicon entry for '" + w + "' produced no usable phoneme tokens.");
          } else {
            logger().warning("Custom lexicon entry for '" + w + "' has no tokens in Kokoro vocabulary (first invalid: " +
                             joined(invalid, " ") + "). Ensure your custom phonemes match the Kokoro vocabulary.");
          }
        }
      }
    }

    if (tokens.empty()) {
      if (auto resolved = resolvePhonemes(w, n, context.lexicon, context.caseSensitiveLexicon, context.allowed, missing,
                                          context.multilingualLanguage))
        tokens = std::move(*resolved);
    }

    if (tokens.empty()) {
      // The word enters neither words nor atoms, so the chunk's text omits it, but its index is
      // still used up.
      ++wordIndex;
      continue;
    }

    const int k = static_cast<int>(tokens.size());
    if (k > capacity) {
      // A word longer than a whole chunk would overrun the model's fixed input: its tokens are
      // spread over as many chunks as they need, the word named in the first of them.
      pending.flushInto(chunks);
      PendingChunk piece;
      bool named = false;
      auto flushPiece = [&] {
        if (piece.empty()) return;
        // Later pieces carry phonemes only, with empty words, atoms and text, so the word is not
        // listed twice.
        if (!named) {
          piece.words.push_back(w);
          piece.atoms.push_back(w);
          named = true;
        }
        piece.flushInto(chunks);
      };
      for (const auto& token : tokens) {
        if (piece.empty() && token == " ") continue;  // no chunk begins with a space
        piece.phonemes.push_back(token);
        // With capacity 5, a word of 12 tokens without spaces gives chunks of 5, 5 and 2.
        if (++piece.count == capacity) flushPiece();
      }
      flushPiece();
      ++wordIndex;
      continue;
    }
    // The joining space counts too: with capacity 10 and 6 tokens ending in a word, a word of 3
    // fits exactly (6 + 1 + 3), while one of 4 starts a new chunk. The flush resets lastWasWord,
    // so the new chunk gets no leading space.
    if (!pending.empty() && pending.count + (pending.lastWasWord ? 1 : 0) + k > capacity) pending.flushInto(chunks);
    if (pending.lastWasWord) {
      pending.phonemes.push_back(" ");
      pending.count += 1;
    }
    pending.phonemes.insert(pending.phonemes.end(), tokens.begin(), tokens.end());
    pending.count += k;
    pending.words.push_back(w);
    pending.atoms.push_back(w);
    pending.lastWasWord = true;
    ++wordIndex;
  }
  // Flushing at the end of the segment means that no chunk spans two segments.
  pending.flushInto(chunks);

  if (!missing.empty())
    logger().warning("Missing phoneme entries for: " + joined(std::vector<std::string>(missing.begin(), missing.end()), ", "));
  return chunks;
}

}  // namespace vornic::KokoroChunker
