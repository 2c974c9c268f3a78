/*
 * Finds spans such as "[cat](/k æ t/)", leaves the word in the text and records its phonemes as an
 * override for that word. processMarkupAnchored does the replacing: it writes an anchor character
 * in front of the word and keeps the anchor's number in the override. processPhoneticReplacement
 * then calls resolveAnchors and, with its result, placeOverrides, so that the overrides refer to
 * words of the final text. A span that does not parse stays in the text as written.
 * mergePhoneticOverrides works on lists that are already in word order.
 */
#include "vornic/tts/text/pronunciation_markup.h"

#include <unicode/normalizer2.h>

#include <algorithm>
#include <optional>

#include "vornic/tts/text/unicode_text.h"
#include "vornic/tts/text/word_positions.h"

namespace vornic {

using text::fromUtf8;
using text::toUtf8;

namespace {

struct TokenLists {
  std::vector<std::string> tokens;
  // Inner white space counts as well: "k æ" gives "k", " " and "æ".
  std::vector<std::string> scalarTokens;
};

// Cuts one phoneme string in both ways: "k æ t" gives three tokens and five scalar tokens, "kæt"
// gives the single token "kæt" and three scalar tokens. Blank input leaves both lists empty.
TokenLists tokenize(const icu::UnicodeString& phonemes) {
  icu::UnicodeString trimmed = text::trimWhitespaceAndNewlines(phonemes);
  TokenLists out;
  if (trimmed.isEmpty()) return out;
  for (int32_t i = 0; i < trimmed.length();) {
    UChar32 c = trimmed.char32At(i);
    out.scalarTokens.push_back(toUtf8(icu::UnicodeString(c)));
    i += U16_LENGTH(c);
  }
  int32_t start = -1;
  for (int32_t i = 0; i <= trimmed.length();) {
    // The step past the end reads as a space, so the last piece is closed by the same branch as
    // the others.
    UChar32 c = i < trimmed.length() ? trimmed.char32At(i) : 0x20;
    bool space = text::isWhitespaceOrNewline(c);
    if (space && start >= 0) {
      out.tokens.push_back(toUtf8(icu::UnicodeString(trimmed, start, i - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = i;
    }
    i += i < trimmed.length() ? U16_LENGTH(c) : 1;
  }
  if (out.tokens.size() < 2) out.tokens = {toUtf8(trimmed)};
  return out;
}

struct Span {
  icu::UnicodeString word;  // as written between the brackets
  icu::UnicodeString raw;
  TokenLists tokens;
  int32_t phonemeStart = 0;  // the parenthesised part, for anchors caught inside it
  int32_t next = 0;
};

// Positions of every ")" so that finding the one after a span is a search, not a scan.
std::vector<int32_t> closeParens(const icu::UnicodeString& s) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < s.length(); ++i) {
    if (s[i] == u')') out.push_back(i);
  }
  return out;
}

// Reads one span whose "[" is at `open`, or gives nothing. In "[cat](/k æ t/)" with open 0, close
// is 4 and the closing parenthesis is at 13, so phonemeStart is 5 and next is 14.
std::optional<Span> parsePhoneticSpan(const icu::UnicodeString& s, int32_t open, const std::vector<int32_t>& parens) {
  int32_t close = -1;
  for (int32_t i = open + 1; i < s.length(); ++i) {
    // A second "[" ends the attempt, so in "[a [b](/x/)" the first bracket stays plain text and
    // the span is found from the second.
    if (s[i] == u'[') return std::nullopt;
    if (s[i] == u']') {
      close = i;
      break;
    }
  }
  if (close < 0 || close + 1 >= s.length() || s[close + 1] != u'(') return std::nullopt;
  auto found = std::lower_bound(parens.begin(), parens.end(), close + 2);
  if (found == parens.end()) return std::nullopt;
  int32_t paren = *found;
  icu::UnicodeString inner =
      text::trimWhitespaceAndNewlines(text::stripAnchors(icu::UnicodeString(s, close + 2, paren - close - 2)));
  // Two characters are the minimum because a lone "/" would otherwise serve as both the opening
  // and the closing slash.
  if (inner.length() < 2 || inner[0] != u'/' || inner[inner.length() - 1] != u'/') return std::nullopt;
  icu::UnicodeString phonemes = text::trimWhitespaceAndNewlines(icu::UnicodeString(inner, 1, inner.length() - 2));
  if (phonemes.isEmpty()) return std::nullopt;
  TokenLists tokens = tokenize(phonemes);
  if (tokens.tokens.empty() && tokens.scalarTokens.empty()) return std::nullopt;
  return Span{icu::UnicodeString(s, open + 1, close - open - 1), phonemes, std::move(tokens), close + 1, paren + 1};
}

// Composes the word, so "e" followed by a combining acute becomes one character. If ICU fails, the
// word is used as it came.
icu::UnicodeString nfc(const icu::UnicodeString& s) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(st);
  if (U_FAILURE(st)) return s;
  icu::UnicodeString out = n->normalize(s, st);
  return U_SUCCESS(st) ? out : s;
}

}  // namespace

namespace text {

icu::UnicodeString processMarkupAnchored(const icu::UnicodeString& s, std::vector<TtsPhoneticOverride>& overrides,
                                         std::size_t& nextAnchor) {
  if (s.indexOf(u'[') < 0) return s;
  const std::vector<int32_t> parens = closeParens(s);
  icu::UnicodeString out;
  for (int32_t i = 0; i < s.length();) {
    // Each override needs an anchor of its own. When the anchors run out, the remaining markup is
    // copied as plain text.
    if (s[i] == u'[' && nextAnchor < anchorCapacity()) {
      if (auto span = parsePhoneticSpan(s, i, parens)) {
        icu::UnicodeString word = nfc(trimWhitespaceAndNewlines(span->word));
        icu::UnicodeString plainWord = stripAnchors(word);
        // A word that is blank or holds only anchors has nothing to attach phonemes to, so the
        // bracket is copied and the scan moves on by one.
        if (!plainWord.isEmpty()) {
          // Anchors of earlier stages caught in the phoneme part stay with the word.
          for (int32_t j = span->phonemeStart; j < span->next;) {
            UChar32 c = s.char32At(j);
            if (isAnchor(c)) out.append(c);
            j += U16_LENGTH(c);
          }
          out.append(anchorFor(nextAnchor));
          out.append(word);
          // The first field holds the anchor number for now; the counter is raised only after both
          // the anchor and the override have used it, which keeps the two paired.
          overrides.push_back(TtsPhoneticOverride{static_cast<int>(nextAnchor), std::move(span->tokens.tokens),
                                                  std::move(span->tokens.scalarTokens), toUtf8(span->raw),
                                                  toUtf8(plainWord)});
          ++nextAnchor;
          i = span->next;
          continue;
        }
      }
    }
    // Copying single UTF-16 units is enough here: both halves of a surrogate pair are copied in
    // turn, and neither can equal "[".
    out.append(s[i]);
    ++i;
  }
  return out;
}

}  // namespace text

namespace PronunciationMarkup {

Replacement processPhoneticReplacement(std::string_view input) {
  if (input.find('[') == std::string_view::npos) return Replacement{std::string(input), {}};
  std::vector<TtsPhoneticOverride> overrides;
  std::size_t anchors = 0;
  // Anchor characters already in the input are removed first, or they would be mistaken for the
  // ones added here, whose numbering starts at 0.
  icu::UnicodeString anchored = text::processMarkupAnchored(text::stripAnchors(fromUtf8(input)), overrides, anchors);
  text::ResolvedText resolved = text::resolveAnchors(anchored, anchors);
  text::placeOverrides(resolved, overrides);
  return Replacement{toUtf8(resolved.text), std::move(overrides)};
}

std::pair<std::vector<std::string>, std::vector<std::string>> tokenizePhonemeString(std::string_view phonemes) {
  TokenLists t = tokenize(fromUtf8(phonemes));
  return {std::move(t.tokens), std::move(t.scalarTokens)};
}

std::vector<TtsPhoneticOverride> mergePhoneticOverrides(const std::vector<TtsPhoneticOverride>& ssml,
                                                        const std::vector<TtsPhoneticOverride>& markdown) {
  if (ssml.empty()) return markdown;
  if (markdown.empty()) return ssml;
  std::vector<TtsPhoneticOverride> out;
  out.reserve(ssml.size() + markdown.size());
  std::size_t a = 0, b = 0;
  while (a < ssml.size() && b < markdown.size()) {
    // The strict comparison puts SSML first on a tie: SSML at words 1 and 4 with markdown at 1 and
    // 2 gives SSML 1, markdown 1, markdown 2, SSML 4.
    if (markdown[b].wordIndex < ssml[a].wordIndex) {
      out.push_back(markdown[b++]);
    } else {
      out.push_back(ssml[a++]);
    }
  }
  out.insert(out.end(), ssml.begin() + static_cast<std::ptrdiff_t>(a), ssml.end());
  out.insert(out.end(), markdown.begin() + static_cast<std::ptrdiff_t>(b), markdown.end());
  return out;
}

}  // namespace PronunciationMarkup
}  // namespace vornic
