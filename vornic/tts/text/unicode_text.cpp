/*
 * Converts between UTF-8 and ICU's UTF-16 strings and supplies the scanning, parsing, cluster and
 * regex primitives that text rewriting is built on. Offsets into ICU strings are UTF-16 units, so
 * the scalar loops step by one or two units to keep surrogate pairs whole. Grapheme functions
 * share one break iterator per thread, which each use points at a new string. Anchor scalars map
 * one to one to ids: stripAnchors clears them from incoming text, and replaceMatches carries them
 * through rewrites. ICU objects that cannot be created end in an exception from icuSetUpFailed.
 */
#include "vornic/tts/text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "vornic/core/character_sets.h"
#include "vornic/tts/shared/tts_error.h"
#include "vornic/tts/text/apostrophes.h"

namespace vornic::text {

void icuSetUpFailed(const char* what, int errorCode) {
  // When ICU returns no object but sets no error, the message ends in U_ZERO_ERROR.
  throw TTSError::processingFailed(std::string("ICU could not create the ") + what + ": " +
                                   u_errorName(static_cast<UErrorCode>(errorCode)));
}

icu::UnicodeString fromUtf8(std::string_view s) {
  // The explicit length lets a view without a terminating NUL be read; it must fit in int32_t.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string toUtf8(const icu::UnicodeString& s, int32_t start, int32_t end) {
  std::string out;
  // The temporary substring aliases the buffer of s instead of copying it, so it is used up within
  // this statement.
  s.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

std::u32string scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past at least one byte even on malformed input, so the loop ends; a negative
    // c marks the bad sequence.
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

char32_t firstScalar(std::string_view text) {
  if (text.empty()) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // Four bytes is the longest UTF-8 sequence, so the rest of the text need not be looked at. An
  // empty text returns 0, the same value as a leading NUL.
  const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), 4));
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, length, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string trimmed(std::string_view text) { return CharacterSets::trim(text, CharacterSets::Set::unicodeWhiteSpace); }

bool isSpaceOrTab(UChar32 c) { return CharacterSets::contains(CharacterSets::Set::spaceSeparatorOrTab, static_cast<char32_t>(c)); }

bool isWhitespaceOrNewline(UChar32 c) {
  return CharacterSets::contains(CharacterSets::Set::unicodeWhiteSpace, static_cast<char32_t>(c));
}

namespace {
icu::UnicodeString trimBy(const icu::UnicodeString& s, bool (*test)(UChar32)) {
  int32_t start = 0;
  int32_t end = s.length();
  while (start < end) {
    UChar32 c = s.char32At(start);
    if (!test(c)) break;
    start += U16_LENGTH(c);
  }
  // Stopping at start keeps the range valid when everything was trimmed, which yields an empty
  // string.
  while (end > start) {
    // Steps back a whole scalar, so the test never sees half of a surrogate pair.
    int32_t prev = s.moveIndex32(end, -1);
    if (!test(s.char32At(prev))) break;
    end = prev;
  }
  return icu::UnicodeString(s, start, end - start);
}
}  // namespace

icu::UnicodeString trimSpacesAndTabs(const icu::UnicodeString& s) { return trimBy(s, isSpaceOrTab); }
icu::UnicodeString trimWhitespaceAndNewlines(const icu::UnicodeString& s) {
  return trimBy(s, isWhitespaceOrNewline);
}

std::optional<std::int64_t> parseInt64(const icu::UnicodeString& s) {
  int32_t n = s.length();
  if (n == 0) return std::nullopt;
  int32_t i = 0;
  bool negative = false;
  if (s[0] == u'+' || s[0] == u'-') {
    negative = s[0] == u'-';
    i = 1;
    if (n == 1) return std::nullopt;
  }
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t value = 0;
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (; i < n; ++i) {
    char16_t c = s[i];
    if (c < u'0' || c > u'9') return std::nullopt;
    int d = c - u'0';
    // Tests before multiplying, since signed overflow is undefined. With -922337203685477580 so
    // far, a digit 8 gives a limit of -922337203685477580 and passes, reaching exactly the
    // minimum; a digit 9 gives -922337203685477579 and is refused.
    if (value < (min + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so an unsigned 9223372036854775808 is an overflow
    // and negating it would be undefined.
    if (value == min) return std::nullopt;
    return -value;
  }
  return value;
}

std::optional<double> parseDouble(const icu::UnicodeString& s) {
  std::string ascii;
  for (int32_t i = 0; i < s.length(); ++i) {
    char16_t c = s[i];
    if (c > 0x7F) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  // strtod would skip leading white space by itself, so it is refused here.
  if (ascii.empty() || isspace(static_cast<unsigned char>(ascii[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(ascii.c_str(), &end);
  // strtod stops at the first character it cannot use; requiring the end rejects "1.5x" and text
  // with an embedded NUL.
  if (end != ascii.c_str() + ascii.size()) return std::nullopt;
  return v;
}

namespace {
icu::BreakIterator& graphemeIterator() {
  // An iterator holds a text and a position, so threads cannot share one. If creation throws, the
  // variable stays uninitialised and the next call on this thread tries again.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st) || !bi) icuSetUpFailed("grapheme break iterator", st);
    return bi;
  }();
  return *it;
}
}  // namespace

// The callback must not call forEachGrapheme or isGraphemeBoundary: both would repoint this
// thread's iterator in mid-walk. It must not modify s either. For "e", U+0301, "a" the calls are
// (0, 2) and (2, 3).
void forEachGrapheme(const icu::UnicodeString& s, const std::function<void(int32_t, int32_t)>& fn) {
  if (s.isEmpty()) return;
  icu::BreakIterator& bi = graphemeIterator();
  bi.setText(s);
  int32_t start = bi.first();
  for (int32_t end = bi.next(); end != icu::BreakIterator::DONE; start = end, end = bi.next()) {
    fn(start, end);
  }
}

bool isGraphemeBoundary(const icu::UnicodeString& s, int32_t offset) {
  // Both ends, and offsets outside the string, count as boundaries without touching the iterator.
  if (offset <= 0 || offset >= s.length()) return true;
  icu::BreakIterator& bi = graphemeIterator();
  bi.setText(s);
  return bi.isBoundary(offset);
}

bool isLetterCluster(const icu::UnicodeString& s, int32_t start) {
  return u_hasBinaryProperty(s.char32At(start), UCHAR_ALPHABETIC);
}

bool isNumberCluster(const icu::UnicodeString& s, int32_t start) {
  // Any numeric type counts, so "½" passes as well as decimal digits.
  return u_getIntPropertyValue(s.char32At(start), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isEmojiCluster(const icu::UnicodeString& s, int32_t start, int32_t end) {
  for (int32_t i = start; i < end;) {
    UChar32 c = s.char32At(i);
    // The Emoji property also covers ASCII digits, "#" and "*", so those return true here, and "#"
    // therefore counts as part of a word in isWordCluster.
    if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) || u_hasBinaryProperty(c, UCHAR_EMOJI)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

bool isCombiningMarkCluster(const icu::UnicodeString& s, int32_t start, int32_t end) {
  // Without this an empty range would pass, as no scalar in it fails the test.
  if (start >= end) return false;
  for (int32_t i = start; i < end;) {
    UChar32 c = s.char32At(i);
    if ((U_GET_GC_MASK(c) & (U_GC_MN_MASK | U_GC_MC_MASK | U_GC_ME_MASK)) == 0) return false;
    i += U16_LENGTH(c);
  }
  return true;
}

bool isPhoneticApostropheScalar(UChar32 c) {
  return std::find(apostropheScalars.begin(), apostropheScalars.end(), static_cast<char32_t>(c)) !=
         apostropheScalars.end();
}

bool isWordCluster(const icu::UnicodeString& s, int32_t start, int32_t end) {
  return isLetterCluster(s, start) || isNumberCluster(s, start) || isPhoneticApostropheScalar(s.char32At(start)) ||
         isEmojiCluster(s, start, end);
}

std::shared_ptr<const icu::RegexPattern> compilePattern(const icu::UnicodeString& pattern, uint32_t flags) {
  UErrorCode st = U_ZERO_ERROR;
  UParseError pe;
  std::shared_ptr<const icu::RegexPattern> p(icu::RegexPattern::compile(pattern, flags, pe, st));
  if (U_FAILURE(st) || !p) icuSetUpFailed("regular expression", st);
  return p;
}

namespace {
constexpr UChar32 kPlane15 = 0xF0000;
constexpr UChar32 kPlane16 = 0x100000;
constexpr std::size_t kPerPlane = 0xFFFE;  // U+xFFFE and U+xFFFF are non-characters
}  // namespace

bool isAnchor(UChar32 c) {
  return (c >= kPlane15 && c < kPlane15 + static_cast<UChar32>(kPerPlane)) ||
         (c >= kPlane16 && c < kPlane16 + static_cast<UChar32>(kPerPlane));
}

// Ids 0 to 65533 fill plane 15 and the following ones plane 16, so id 65534 becomes U+100000. The
// id must be below anchorCapacity().
UChar32 anchorFor(std::size_t id) {
  return id < kPerPlane ? kPlane15 + static_cast<UChar32>(id) : kPlane16 + static_cast<UChar32>(id - kPerPlane);
}

// Inverse of anchorFor; meaningful only for a scalar that isAnchor accepts.
std::size_t anchorId(UChar32 c) {
  return c >= kPlane16 ? kPerPlane + static_cast<std::size_t>(c - kPlane16) : static_cast<std::size_t>(c - kPlane15);
}

std::size_t anchorCapacity() { return 2 * kPerPlane; }

icu::UnicodeString stripAnchors(const icu::UnicodeString& s) {
  icu::UnicodeString out;
  bool any = false;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    int32_t len = U16_LENGTH(c);
    if (isAnchor(c)) {
      // Copying starts at the first anchor, taking over the prefix before it; text without anchors
      // is returned as it was.
      if (!any) out.append(s, 0, i);
      any = true;
    } else if (any) {
      out.append(c);
    }
    i += len;
  }
  return any ? out : s;
}

icu::UnicodeString replaceMatches(const icu::UnicodeString& text, const icu::RegexPattern& pattern,
                                  const Replacer& fn) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, st));
  if (U_FAILURE(st) || !m) icuSetUpFailed("regular expression matcher", st);
  icu::UnicodeString out;
  int32_t last = 0;
  bool changed = false;
  const int32_t groupCount = m->groupCount();
  Match match;
  while (m->find(st) && U_SUCCESS(st)) {
    match.start = m->start(st);
    match.end = m->end(st);
    match.groups.resize(groupCount + 1);
    match.groupStarts.resize(groupCount + 1);
    for (int32_t g = 0; g <= groupCount; ++g) {
      match.groupStarts[g] = m->start(g, st);
      if (match.groupStarts[g] < 0) {
        // The Match object is reused between finds, so a group absent this time must lose its
        // earlier text. For the same reason a replacer must not keep references into it.
        match.groups[g].remove();
      } else {
        match.groups[g] = m->group(g, st);
      }
    }
    std::optional<icu::UnicodeString> rep = fn(match, text);
    // Since last stays put, a declined match is copied with the next unchanged stretch. If "a1b2"
    // has its digits matched and only the 2 becomes "x", the append takes "a1b" and then "x"
    // follows.
    if (!rep) continue;
    changed = true;
    out.append(text, last, match.start - last);
    for (int32_t i = match.start; i < match.end;) {
      UChar32 c = text.char32At(i);
      // Groups are raw substrings and may contain anchors; a replacer that copies one into its
      // result would make it appear twice, because it is already kept here.
      if (isAnchor(c)) out.append(c);
      i += U16_LENGTH(c);
    }
    out.append(*rep);
    last = match.end;
  }
  if (!changed) return text;
  out.append(text, last, text.length() - last);
  return out;
}

}  // namespace vornic::text
