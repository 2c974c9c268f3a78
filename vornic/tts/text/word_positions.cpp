/*
 * Turns anchor code points in a text into word indexes by counting words one grapheme cluster at a
 * time. WordAccumulator holds the counting state, and forEachWord and resolveAnchors both feed it,
 * so their indexes follow one rule. resolveAnchors strips the anchors first, then walks the
 * stripped text with a cursor over their old offsets. placeOverrides comes after it and overwrites
 * the anchor id in wordIndex with the word index, so it must run once per list.
 */
#include "vornic/tts/text/word_positions.h"

#include <algorithm>

#include "vornic/core/app_logger.h"
#include "vornic/tts/text/unicode_text.h"

namespace vornic::text {

bool isWordCharacter(const icu::UnicodeString& s, int32_t start, int32_t end) { return isWordCluster(s, start, end); }

// The counter rises when a word closes, not when it opens, so currentIndex() is the same just
// before a word and inside it. In "a, b" the comma moves it from 0 to 1, the space changes
// nothing, and b has index 1.
void WordAccumulator::consume(const icu::UnicodeString& s, int32_t start, int32_t end) {
  if (isWordCharacter(s, start, end)) {
    inWord_ = true;
  } else if (inWord_ && isCombiningMarkCluster(s, start, end)) {
    // a mark on its own still belongs to the word before it
  } else if (inWord_) {
    ++counter_;
    inWord_ = false;
  }
}

void forEachWord(const icu::UnicodeString& s, const std::function<void(int32_t start, int32_t end)>& fn) {
  WordAccumulator words;
  int32_t start = 0;
  int32_t end = 0;
  forEachGrapheme(s, [&](int32_t clusterStart, int32_t clusterEnd) {
    const bool wasInWord = words.inWord();
    words.consume(s, clusterStart, clusterEnd);
    if (words.inWord()) {
      if (!wasInWord) start = clusterStart;
      end = clusterEnd;
    } else if (wasInWord) {
      fn(start, end);
    }
  });
  // A word that runs to the end of the text has no later cluster to close it.
  if (words.inWord()) fn(start, end);
}

ResolvedText resolveAnchors(const icu::UnicodeString& anchored, std::size_t anchorCount) {
  ResolvedText out;
  out.wordIndexOfAnchor.assign(anchorCount, -1);
  // Anchor positions in the text without anchors.
  std::vector<std::pair<int32_t, std::size_t>> positions;
  for (int32_t i = 0; i < anchored.length();) {
    UChar32 c = anchored.char32At(i);
    if (isAnchor(c)) {
      // The offset counts the UTF-16 units kept so far, so it points at whatever follows the
      // anchor. Offsets are appended in ascending order, which lets a single cursor serve them
      // below.
      positions.emplace_back(out.text.length(), anchorId(c));
    } else {
      out.text.append(c);
    }
    i += U16_LENGTH(c);
  }
  if (positions.empty()) return out;
  out.wordsBeforeAnchor.assign(anchorCount, -1);
  std::size_t next = 0;
  // An anchor belongs to the word it stands before, across white space only: one that meets
  // punctuation or the end of the text first lost its word (it must not fall on a neighbour).
  std::vector<std::size_t> waiting;
  WordAccumulator words;
  forEachGrapheme(out.text, [&](int32_t start, int32_t end) {
    for (; next < positions.size() && positions[next].first < end; ++next) {
      const std::size_t id = positions[next].second;
      if (id >= anchorCount) continue;
      out.wordsBeforeAnchor[id] = words.currentIndex();
      waiting.push_back(id);
    }
    const bool inWord = isWordCharacter(out.text, start, end) ||
                        (words.inWord() && isCombiningMarkCluster(out.text, start, end));
    if (inWord) {
      // This runs before consume, yet the index already fits a word that opens here. With an
      // anchor before "home" in "go home", the space has raised the counter to 1, so the anchor
      // gets 1.
      for (std::size_t id : waiting) out.wordIndexOfAnchor[id] = words.currentIndex();
      waiting.clear();
    } else if (!isWhitespaceOrNewline(out.text.char32At(start))) {
      waiting.clear();
    }
    words.consume(out.text, start, end);
  });
  // Anchors at the very end lie past the last cluster: they get a count but keep -1 as their word.
  for (; next < positions.size(); ++next) {
    if (positions[next].second < anchorCount) out.wordsBeforeAnchor[positions[next].second] = words.currentIndex();
  }
  return out;
}

void placeOverrides(const ResolvedText& resolved, std::vector<TtsPhoneticOverride>& overrides) {
  std::erase_if(overrides, [&](TtsPhoneticOverride& o) {
    // A negative wordIndex turns into a huge id here and so counts as unknown.
    const auto id = static_cast<std::size_t>(o.wordIndex);
    const bool known = id < resolved.wordIndexOfAnchor.size();
    o.wordIndex = known ? resolved.wordIndexOfAnchor[id] : -1;
    if (o.wordIndex >= 0) return false;
    if (o.word.empty()) {
      o.wordIndex = std::max(0, known ? resolved.wordsBeforeAnchor[id] : 0);
      return false;
    }
    static const auto* log = new AppLogger("TtsTextPreprocessor");  // never destroyed
    log->warning("Dropped the pronunciation override for '" + o.word + "': its word did not survive preprocessing");
    return true;
  });
}

icu::UnicodeString withAnchorAtFirstWord(const icu::UnicodeString& s, UChar32 anchor) {
  int32_t at = -1;
  forEachGrapheme(s, [&](int32_t start, int32_t end) {
    if (at < 0 && isWordCharacter(s, start, end)) at = start;
  });
  if (at < 0) at = 0;
  icu::UnicodeString out(s);
  out.insert(at, anchor);
  return out;
}

}  // namespace vornic::text
