#pragma once
// Unicode helpers of the vocabulary code (ICU inside), on UTF-8 strings. Internal to this folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vornic/core/string_utils.h"

namespace vornic::vocabtext {

using StringUtils::appendScalar;
using StringUtils::characterCount;
using StringUtils::isLineBreak;
using StringUtils::lowercased;
// Extended grapheme clusters, as they appear in the text (not normalised).
inline std::vector<std::string> graphemes(std::string_view s) { return StringUtils::characters(s); }
inline bool isValidUtf8(std::string_view s) { return StringUtils::isValidUTF8(s); }

// Unicode default upper-casing, no locale.
std::string uppercased(std::string_view s);
// Compatibility decomposition followed by canonical composition.
std::string nfkc(std::string_view s);
// Diacritics removed: «é» becomes «e».
std::string foldDiacritics(std::string_view s);

// Code points of a UTF-8 string (invalid bytes become U+FFFD).
std::vector<char32_t> scalars(std::string_view s);
std::string fromScalars(const std::vector<char32_t>& scalars);

bool isWhiteSpaceProperty(char32_t c);       // Unicode White_Space (spaces, tabs, line breaks)
bool isSpaceOrTab(char32_t c);               // general category Zs, or tab
bool isControlOrFormat(char32_t c);          // general categories Cc and Cf
bool isLetterOrMark(char32_t c);             // general categories L and M
bool isAlphanumeric(char32_t c);             // general categories L, M and N
bool isDecimalDigit(char32_t c);             // general category Nd

std::string trimWhiteSpaceAndNewlines(std::string_view s);
// Edit distance over user-perceived characters (unit costs), with a fast path for ASCII.
int editDistance(std::string_view a, std::string_view b);
// ASCII without carriage returns: every byte is one character.
bool isPlainAscii(std::string_view s);

// editDistance from one pattern to many texts, with the pattern's bit masks built once when it
// is plain ASCII of at most kMaxLength characters; other patterns and texts (not plain ASCII)
// are measured by editDistance itself.
class AsciiEditPattern {
 public:
  static constexpr size_t kMaxLength = 64;
  explicit AsciiEditPattern(std::string_view pattern);
  int distance(std::string_view text) const;

 private:
  std::string_view pattern() const;

  uint64_t peq_[128] = {};
  char ascii_[kMaxLength] = {};
  std::string other_;  // a pattern without bit masks
  int length_ = 0;
  bool bitParallel_ = false;
};
std::string trimSpacesAndTabs(std::string_view s);

}  // namespace vornic::vocabtext
