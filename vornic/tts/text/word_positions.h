#pragma once
// Internal: word positions of forced pronunciations. The stages that rewrite a text put
// an anchor code point at the start of the word an override belongs to; once the text
// is final, resolveAnchors counts the words before each anchor and removes them all.
#include <unicode/unistr.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "vornic/tts/text/tts_preprocessing_result.h"

namespace vornic::text {

// The word rule: a word is a run of letters, numbers, apostrophes and emoji (combining
// marks continue it); a word's index is the number of words ended before it.
class WordAccumulator {
 public:
  // Feeds one grapheme cluster s[start, end).
  void consume(const icu::UnicodeString& s, int32_t start, int32_t end);
  // The index of the word that is open, or of the next word when none is open.
  int currentIndex() const { return counter_; }
  bool inWord() const { return inWord_; }

 private:
  int counter_ = 0;
  bool inWord_ = false;
};

bool isWordCharacter(const icu::UnicodeString& s, int32_t start, int32_t end);

// Calls fn(start, end) for every word of s by the word rule, in order.
void forEachWord(const icu::UnicodeString& s, const std::function<void(int32_t start, int32_t end)>& fn);

struct ResolvedText {
  icu::UnicodeString text;  // anchors removed
  // By anchor id: the word the anchor stands before (white space between them allowed);
  // -1 when the anchor is gone or punctuation or the end of the text comes first.
  std::vector<int> wordIndexOfAnchor;
  // By anchor id: the number of words ended before it (-1 when the anchor is gone), the place
  // of an element that never had a word.
  std::vector<int> wordsBeforeAnchor;
};
ResolvedText resolveAnchors(const icu::UnicodeString& anchored, std::size_t anchorCount);

// Gives each override (its anchor id in wordIndex) its word index; drops, with a warning, the
// overrides whose word a stage removed, so none falls on another word. An override of no word
// (an empty element) keeps the place of the words before it.
void placeOverrides(const ResolvedText& resolved, std::vector<TtsPhoneticOverride>& overrides);

// The SSML stage with anchors: overrides get their anchor id in wordIndex until resolved.
// Anchors are numbered from nextAnchor, which is advanced.
icu::UnicodeString processSsmlAnchored(const icu::UnicodeString& text, std::vector<TtsPhoneticOverride>& overrides,
                                       std::size_t& nextAnchor);

// Inserts anchor before the first word character of s (at its start when none).
icu::UnicodeString withAnchorAtFirstWord(const icu::UnicodeString& s, UChar32 anchor);

}  // namespace vornic::text

namespace vornic::text {
// The markup stage with anchors: each span becomes an anchor and its word; overrides get
// their anchor id in wordIndex until resolved.
icu::UnicodeString processMarkupAnchored(const icu::UnicodeString& text, std::vector<TtsPhoneticOverride>& overrides,
                                         std::size_t& nextAnchor);
}  // namespace vornic::text
