/*
 * Converts UTF-8 strings to other UTF-8 strings, to code points and to edit distances for the
 * vocabulary code. Case mapping and normalisation pass through ICU's own string type and back,
 * while filtering by character goes through scalars() and fromScalars(). Distances take a
 * bit-parallel pass when both strings are plain ASCII and the shorter has at most 64 bytes, a
 * one-row table for longer ASCII, and StringUtils::levenshteinDistance otherwise. editDistance and
 * AsciiEditPattern::distance call each other; this ends because each hands over only the cases the
 * other settles itself.
 */
#include "vornic/asr/vocabulary/vocabulary_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "vornic/core/character_sets.h"
#include "vornic/core/string_utils.h"

namespace vornic::vocabtext {

namespace {

icu::UnicodeString fromUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The getter is passed in so that the normal forms share one failure path: when ICU has no
// instance or fails, the input comes back unchanged. The instance belongs to ICU and must not be
// deleted.
std::string normalize(std::string_view s, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  if (U_FAILURE(status) || !n) return std::string(s);
  icu::UnicodeString out = n->normalize(fromUtf8(s), status);
  return U_FAILURE(status) ? std::string(s) : toUtf8(out);
}


}  // namespace

std::string uppercased(std::string_view s) {
  icu::UnicodeString u = fromUtf8(s);
  u.toUpper(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string nfkc(std::string_view s) { return normalize(s, &icu::Normalizer2::getNFKCInstance); }

std::string foldDiacritics(std::string_view s) {
  // NFD splits é into e and a combining accent so that the accent can be dropped alone. The final
  // NFC joins again what NFD split but the filter kept, such as Korean syllables. A letter without
  // a decomposition, such as ø, stays.
  const std::string decomposed = normalize(s, &icu::Normalizer2::getNFDInstance);
  std::vector<char32_t> kept;
  for (char32_t c : scalars(decomposed))
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) kept.push_back(c);
  return normalize(fromScalars(kept), &icu::Normalizer2::getNFCInstance);
}

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  // One slot per byte is an upper bound, as every code point or invalid sequence uses at least one
  // byte.
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  // ICU's reading of ill-formed UTF-8, as everywhere else in the toolkit: one U+FFFD for each
  // maximal invalid sequence, then on with the next byte (a truncated sequence never swallows
  // the text after it).
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves i forward itself, which is why the loop has no increment, and sets c negative
    // for ill-formed input.
    U8_NEXT(bytes, i, n, c);
    out.push_back(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
  }
  return out;
}

std::string fromScalars(const std::vector<char32_t>& cs) {
  std::string out;
  out.reserve(cs.size());
  for (char32_t c : cs) appendScalar(out, c);
  return out;
}

bool isWhiteSpaceProperty(char32_t c) { return CharacterSets::contains(CharacterSets::Set::unicodeWhiteSpace, c); }
bool isSpaceOrTab(char32_t c) { return CharacterSets::contains(CharacterSets::Set::spaceSeparatorOrTab, c); }
bool isControlOrFormat(char32_t c) {
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR;
}
bool isLetterOrMark(char32_t c) {
  const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}
bool isAlphanumeric(char32_t c) {
  const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}
bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool isPlainAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
  return true;
}

// Bit-parallel edit distance (Myers, in Hyyrö's form for whole strings): one machine word holds
// a column of the table, so a pair costs one pass over the text.
AsciiEditPattern::AsciiEditPattern(std::string_view pattern) : length_(static_cast<int>(pattern.size())) {
  // Anything else has no bit masks (they hold 64 ASCII characters) and is measured as
  // editDistance measures it.
  bitParallel_ = pattern.size() <= kMaxLength && isPlainAscii(pattern);
  if (!bitParallel_) {
    // Either branch copies the pattern, so the object does not depend on the caller's buffer.
    other_ = pattern;
    return;
  }
  std::copy(pattern.begin(), pattern.end(), ascii_);
  // Bit i of a character's mask is set where the pattern has that character at i: for "aba", a
  // gets binary 101 and b gets 010.
  for (size_t i = 0; i < pattern.size(); ++i) peq_[static_cast<unsigned char>(pattern[i])] |= uint64_t{1} << i;
}

std::string_view AsciiEditPattern::pattern() const {
  return bitParallel_ ? std::string_view(ascii_, static_cast<size_t>(length_)) : std::string_view(other_);
}

int AsciiEditPattern::distance(std::string_view text) const {
  if (!bitParallel_) return editDistance(text, pattern());
  const int m = length_;
  // An empty pattern must leave here, since the shift by m - 1 below would be negative. Its
  // distance is the text's length.
  if (m == 0) return isPlainAscii(text) ? static_cast<int>(text.size()) : editDistance(text, pattern());
  // The first column of the table counts 0 to m, so every vertical step starts as +1 and the score
  // as m. Shifting by 64 is undefined, hence the separate case.
  uint64_t pv = m == 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1;
  uint64_t mv = 0;
  const uint64_t last = uint64_t{1} << (m - 1);
  int score = m;
  for (char c : text) {
    // A byte past ASCII, or a CR (one character with the LF after it), is no plain text.
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return editDistance(text, pattern());
    const uint64_t eq = peq_[static_cast<unsigned char>(c)];
    const uint64_t xv = eq | mv;
    // The addition carries a match up through a run of +1 steps, replacing a loop over the column.
    const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    uint64_t ph = mv | ~(xh | pv);
    uint64_t mh = pv & xh;
    // Only the bottom row's step changes the score. For pattern "ab" and text "b", the score
    // starts at 2, mh has bit 1 set, and the result is 1.
    if (ph & last) {
      ++score;
    } else if (mh & last) {
      --score;
    }
    // The 1 shifted in stands for the top row growing by one per text character; without it the
    // pattern could start anywhere in the text at no cost. Bits above m - 1 may hold leftovers,
    // but carries and shifts only move upward, so they never reach the score bit.
    ph = (ph << 1) | 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
  }
  return score;
}

int editDistance(std::string_view a, std::string_view b) {
  if (!isPlainAscii(a) || !isPlainAscii(b)) return StringUtils::levenshteinDistance(std::string(a), std::string(b));
  // The distance is symmetric, so the shorter string can serve as pattern, and one short string is
  // enough for the fast path.
  if (a.size() < b.size()) std::swap(a, b);
  if (b.empty()) return static_cast<int>(a.size());
  if (b.size() <= 64) return AsciiEditPattern(b).distance(a);
  // One row over the shorter string.
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal holds the previous row's value one column to the left, which the single row has
    // already overwritten.
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int above = row[j];
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string trimWhiteSpaceAndNewlines(std::string_view s) {
  return CharacterSets::trim(s, CharacterSets::Set::unicodeWhiteSpace);
}
std::string trimSpacesAndTabs(std::string_view s) { return CharacterSets::trim(s, CharacterSets::Set::spaceSeparatorOrTab); }

}  // namespace vornic::vocabtext
