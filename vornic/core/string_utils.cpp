/*
 * Splits UTF-8 text into user-perceived characters with ICU and offers the small Unicode helpers
 * built around that. Text is converted to UTF-16, walked boundary by boundary, and each piece is
 * converted back to UTF-8. One splitter composes its pieces to NFC so that edit distance compares
 * like with like; the other keeps them as written and skips ICU for plain ASCII. The functions
 * share no mutable state of their own.
 */
#include "vornic/core/string_utils.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace vornic::StringUtils {

std::vector<std::string> graphemeClusters(const std::string& text) {
  std::vector<std::string> clusters;
  if (text.empty()) return clusters;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString ustr = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Without ICU data the split falls back to single bytes, so a distance then counts bytes: "é" in
  // composed form weighs two.
  if (U_FAILURE(status) || !it || !nfc) {
    for (char c : text) clusters.emplace_back(1, c);
    return clusters;
  }
  // The iterator refers to this string rather than owning it, so the string must stay alive and
  // unchanged during the walk.
  it->setText(ustr);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    icu::UnicodeString piece = ustr.tempSubStringBetween(start, end);
    // A fresh status for each piece: ICU calls do nothing once handed a failed one, so a shared
    // status would spoil every later piece.
    UErrorCode nstatus = U_ZERO_ERROR;
    icu::UnicodeString composed = nfc->normalize(piece, nstatus);
    std::string out;
    (U_SUCCESS(nstatus) ? composed : piece).toUTF8String(out);
    clusters.push_back(std::move(out));
  }
  return clusters;
}

// Composed and decomposed spellings of "é" are at distance 0, since both sides are normalised
// before the template compares them.
int levenshteinDistance(const std::string& a, const std::string& b) {
  return levenshteinDistance(graphemeClusters(a), graphemeClusters(b));
}

// The caller must pass a real scalar, as surrogates and values past U+10FFFF are not checked.
// U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3, and 0x80 | 0x29 gives A9.
void appendScalar(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

icu::UnicodeString fromUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// ASCII without CR: every byte is its own character, no break iterator needed.
bool isPlainAscii(std::string_view s) {
  // CR is excluded because CR LF forms one cluster, which a count of bytes would report as two.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
  return true;
}

}  // namespace

std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (isPlainAscii(text)) {
    out.reserve(text.size());
    for (char c : text) out.emplace_back(1, c);
    return out;
  }
  const icu::UnicodeString u = fromUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // No break data: one character per scalar.
    for (int32_t i = 0; i < u.length();) {
      const UChar32 c = u.char32At(i);
      std::string one;
      appendScalar(one, static_cast<char32_t>(c));
      out.push_back(std::move(one));
      // Scalars above U+FFFF occupy two UTF-16 units, so a step of one would land inside a
      // surrogate pair.
      i += U16_LENGTH(c);
    }
    return out;
  }
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string piece;
    u.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

size_t characterCount(std::string_view text) { return isPlainAscii(text) ? text.size() : characters(text).size(); }

std::string lowercased(std::string_view text) {
  // The result may differ in byte length from the input: U+0130 becomes "i" plus U+0307, three
  // bytes instead of two.
  icu::UnicodeString u = fromUtf8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // The macro advances the index itself and sets a negative value on an ill-formed sequence.
    // Empty input never enters the loop and counts as valid.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace vornic::StringUtils
