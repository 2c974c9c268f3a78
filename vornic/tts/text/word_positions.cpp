#include "vornic/tts/text/word_positions.h"

#include "vornic/tts/text/unicode_text.h"

namespace vornic::text {

bool isWordCharacter(const icu::UnicodeString& s, int32_t start, int32_t end) {
  return isLetterCluster(s, start) || isNumberCluster(s, start) || isPhoneticApostropheScalar(s.char32At(start)) ||
         isEmojiCluster(s, start, end);
}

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

ResolvedText resolveAnchors(const icu::UnicodeString& anchored, std::size_t anchorCount) {
  ResolvedText out;
  out.wordIndexOfAnchor.assign(anchorCount, -1);
  // Anchor positions in the text without anchors.
  std::vector<std::pair<int32_t, std::size_t>> positions;
  for (int32_t i = 0; i < anchored.length();) {
    UChar32 c = anchored.char32At(i);
    if (isAnchor(c)) {
      positions.emplace_back(out.text.length(), anchorId(c));
    } else {
      out.text.append(c);
    }
    i += U16_LENGTH(c);
  }
  if (positions.empty()) return out;
  std::size_t next = 0;
  WordAccumulator words;
  auto assignUpTo = [&](int32_t offset) {
    // An anchor inside a cluster belongs to that cluster's word.
    while (next < positions.size() && positions[next].first < offset) {
      if (positions[next].second < anchorCount) out.wordIndexOfAnchor[positions[next].second] = words.currentIndex();
      ++next;
    }
  };
  forEachGrapheme(out.text, [&](int32_t start, int32_t end) {
    assignUpTo(end);
    words.consume(out.text, start, end);
  });
  assignUpTo(INT32_MAX);
  return out;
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
