/*
 * Tests whether a scalar belongs to a named set, and uses that test to trim UTF-8 text or squeeze
 * its runs. Both text functions decode scalar by scalar with ICU's macros, which give a negative
 * value for ill-formed bytes; the sign is checked before the set test, so such bytes count as
 * outside the set.
 */
#include "vornic/core/character_sets.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vornic::CharacterSets {

bool contains(Set set, char32_t c) {
  const auto scalar = static_cast<UChar32>(c);
  switch (set) {
    case Set::blankOrTab: return c == U' ' || c == U'\t';
    case Set::asciiWhiteSpace: return c == U' ' || (c >= U'\t' && c <= U'\r');
    case Set::spaceSeparatorOrTab: return c == U'\t' || u_charType(scalar) == U_SPACE_SEPARATOR;
    case Set::unicodeWhiteSpace: return u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE);
    case Set::patternSpace: {
      if (c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r') return true;
      const int8_t type = u_charType(scalar);
      return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
    }
  }
  return false;
}

std::string trim(std::string_view text, Set set) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // Offsets in size_t: a text of 2 GiB or more is trimmed like any other.
  const size_t length = text.size();
  size_t begin = 0;
  while (begin < length) {
    size_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !contains(set, static_cast<char32_t>(c))) break;
    begin = next;
  }
  size_t end = length;
  // Stopping at begin keeps the two scans from crossing: text wholly of the set leaves begin at
  // length, and the result is empty.
  while (end > begin) {
    // ICU's backward step counts in 32 bits; one character is at most 4 bytes, so it is given
    // only the last few bytes before `end`.
    const size_t window = std::max(begin, end >= 4 ? end - 4 : size_t{0});
    // With begin 2 and end 10, window is 6 and previous starts at 4; a trailing U+3000 (3 bytes)
    // takes previous to 1 and end to 7.
    auto previous = static_cast<int32_t>(end - window);
    UChar32 c;
    U8_PREV(bytes + window, 0, previous, c);
    if (c < 0 || !contains(set, static_cast<char32_t>(c))) break;
    end = window + static_cast<size_t>(previous);
  }
  return std::string(text.substr(begin, end - begin));
}

std::string collapseRuns(std::string_view text, Set set) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  bool inRun = false;
  for (int64_t at = 0; at < length;) {
    const int64_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && contains(set, static_cast<char32_t>(c))) {
      // Only a run's first scalar writes a space, so two tabs between a and b give "a b"; a
      // leading run also leaves one.
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out.append(text.data() + start, static_cast<size_t>(at - start));
      inRun = false;
    }
  }
  return out;
}

}  // namespace vornic::CharacterSets
