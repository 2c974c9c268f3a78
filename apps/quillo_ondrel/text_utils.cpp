/*
 * Counts, cuts, re-cases and searches UTF-8 text with ICU. The functions for user-perceived
 * characters run through forEachCharacterEnd(), which walks the grapheme boundaries and lets a
 * callback stop it early. The regular-expression functions convert the text to UTF-16 first,
 * except regexMatchRanges(), which matches over the bytes so that its offsets fit the caller's
 * string. Nothing is kept between calls: break iterators and matchers are built afresh each time.
 */
#include "apps/quillo_ondrel/text_utils.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

#include "vornic/core/character_sets.h"
#include "vornic/tts/text/unicode_text.h"

namespace vornic::quillo {

namespace {

// Ill-formed bytes become U+FFFD instead of failing. The length is narrowed to int32_t, so a text
// must stay below 2^31 bytes.
icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Byte offsets of the grapheme boundaries after each of the first `limit` characters.
template <typename Fn>
void forEachCharacterEnd(std::string_view text, Fn&& fn) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
  // Boundaries over a UText on the UTF-8 bytes are byte offsets, which callers can pass to
  // substr(); over a UTF-16 copy they would count code units.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU cannot open text");
  it->setText(ut, status);
  // first() stands at offset 0, which is not reported, so an empty text never calls fn. An "e"
  // with a combining acute (3 bytes) followed by "x" reports 3, then 4.
  it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    if (!fn(static_cast<size_t>(end))) break;
  }
  utext_close(ut);
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string trimWhitespace(std::string_view text) { return vornic::text::trimmed(text); }

size_t characterCount(std::string_view text) {
  size_t count = 0;
  forEachCharacterEnd(text, [&](size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string characterPrefix(std::string_view text, size_t count) {
  // Without this, ++seen would never equal 0 and the whole text would come back.
  if (count == 0) return {};
  size_t seen = 0;
  // Stays at the full size when the text has fewer than count characters, so a short text is
  // returned whole.
  size_t cut = text.size();
  forEachCharacterEnd(text, [&](size_t end) {
    if (++seen == count) {
      cut = end;
      return false;
    }
    return true;
  });
  return std::string(text.substr(0, cut));
}

std::string lowercased(std::string_view text) { return toUtf8(toUnicode(text).toLower(icu::Locale::getRoot())); }

std::string capitalizingFirstLowercaseLetter(std::string_view text) {
  if (text.empty()) return {};
  int32_t i = 0;
  UChar32 first;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), first);
  if (first < 0 || !u_isULowercase(first)) return std::string(text);
  size_t firstEnd = text.size();
  forEachCharacterEnd(text, [&](size_t end) {
    firstEnd = end;
    return false;
  });
  // The whole first cluster is converted, so combining marks stay with their letter. The result
  // can be longer than its source: "ßa" becomes "SSa".
  std::string head = toUtf8(toUnicode(text.substr(0, firstEnd)).toUpper(icu::Locale::getRoot()));
  return head + std::string(text.substr(firstEnd));
}

bool regexFind(std::string_view pattern, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher keeps references to both strings; they must outlive it.
  const icu::UnicodeString upattern = toUnicode(pattern);
  const icu::UnicodeString utext = toUnicode(text);
  icu::RegexMatcher matcher(upattern, utext, 0, status);
  if (U_FAILURE(status)) throw std::runtime_error("bad regular expression");
  bool found = matcher.find(status);
  return U_SUCCESS(status) && found;
}

// Works in one pass from left to right: an inserted value is not searched again, so a value that
// itself contains "{RAW}" goes in unchanged. The placeholder must not be empty, because the search
// moves on by its length.
std::string replacingPlaceholder(const std::string& text, const std::string& placeholder, const std::string& value) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
    out.append(text, from, at - from);
    out += value;
    from = at + placeholder.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string regexReplaceAll(std::string_view pattern, std::string_view text, std::string_view replacement) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString upattern = toUnicode(pattern);
  const icu::UnicodeString utext = toUnicode(text);
  icu::RegexMatcher matcher(upattern, utext, 0, status);
  if (U_FAILURE(status)) throw std::runtime_error("bad regular expression");
  // ICU gives "$" and the backslash a special meaning in the replacement, so a literal one needs a
  // backslash before it.
  icu::UnicodeString out = matcher.replaceAll(toUnicode(replacement), status);
  if (U_FAILURE(status)) throw std::runtime_error("regular expression replacement failed");
  return toUtf8(out);
}

std::vector<std::pair<size_t, size_t>> regexMatchRanges(std::string_view pattern, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString upattern = toUnicode(pattern);
  // UText over the UTF-8 bytes, so that match offsets are byte offsets.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU cannot open text");
  icu::RegexPattern* compiled = icu::RegexPattern::compile(upattern, 0, status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    throw std::runtime_error("bad regular expression");
  }
  std::unique_ptr<icu::RegexPattern> owned(compiled);
  std::unique_ptr<icu::RegexMatcher> matcher(owned->matcher(status));
  std::vector<std::pair<size_t, size_t>> ranges;
  if (U_SUCCESS(status)) {
    matcher->reset(ut);
    // For the pattern "1" in "é1" the range is [2, 3), as "é" takes two bytes. A failure during
    // matching ends the list early, with the ranges found so far.
    while (matcher->find(status) && U_SUCCESS(status)) {
      const int64_t begin = matcher->start64(status);
      const int64_t end = matcher->end64(status);
      if (U_FAILURE(status)) break;
      ranges.emplace_back(static_cast<size_t>(begin), static_cast<size_t>(end));
    }
  }
  // The matcher still refers to ut and has to go before ut is closed.
  matcher.reset();
  utext_close(ut);
  return ranges;
}

// A tab or line break does not separate: "a\tb c" has 2 pieces here but 3 words in wordCount().
size_t blankSeparatedPieceCount(std::string_view text) {
  size_t count = 0;
  bool inPiece = false;
  for (char c : text) {
    if (c == ' ') {
      inPiece = false;
    } else if (!inPiece) {
      inPiece = true;
      ++count;
    }
  }
  return count;
}

size_t wordCount(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int64_t>(text.size());
  size_t count = 0;
  bool inWord = false;
  for (int64_t i = 0; i < size;) {
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    // An ill-formed sequence gives a negative c, which is kept from the white-space lookup and
    // counts as part of a word.
    if (c >= 0 && CharacterSets::contains(CharacterSets::Set::unicodeWhiteSpace, static_cast<char32_t>(c))) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

std::vector<size_t> characterEnds(std::string_view text) {
  std::vector<size_t> ends;
  forEachCharacterEnd(text, [&](size_t end) {
    ends.push_back(end);
    return true;
  });
  return ends;
}

}  // namespace vornic::quillo
