/*
 * Cuts UTF-8 text into user-perceived characters or code points with ICU, and also trims,
 * lower-cases and checks it. The functions keep no state, so they can be called in any order and
 * from several threads. characters() falls back on scalars() and appendScalar() when ICU gives no
 * break iterator, and trimmed() walks the raw bytes so that its offsets cut the original text.
 */
#include "vornic/tts/text/kokoro_text_units.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace vornic::KokoroTextUnits {

std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // No break data: fall back to one character per scalar.
    for (char32_t c : scalars(text)) {
      std::string s;
      appendScalar(s, c);
      out.push_back(std::move(s));
    }
    return out;
  }
  it->setText(u);
  int32_t start = it->first();
  // Boundaries are UTF-16 offsets into u, and each pair encloses one character: "e" followed by
  // U+0301 has the boundaries 0 and 2, so it comes out as one piece of three bytes.
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string piece;
    u.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

size_t characterCount(std::string_view text) { return characters(text).size(); }

std::u32string scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence but still moves i forward, so the
    // loop ends on any input.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

char32_t firstScalar(std::string_view text) {
  if (text.empty()) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // No UTF-8 scalar is longer than four bytes, so the cut cannot split the first one.
  int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), 4));
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, length, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The leading byte carries the sequence length, the following ones six bits each: U+0259 takes the
// second branch and becomes 0xC0 | 0x09 = 0xC9, then 0x80 | 0x19 = 0x99.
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

bool isWhiteSpace(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE); }

std::string trimmed(std::string_view text) {
  // Walk scalars from both ends; only the kept middle is copied.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // An ill-formed byte is not blank, so it ends the trimming and stays in the result as it was.
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // A real U+FFFD in the text decodes to a positive value and passes, which a check on the
    // output of scalars() could not tell apart.
    if (c < 0) return false;
  }
  return true;
}

}  // namespace vornic::KokoroTextUnits
