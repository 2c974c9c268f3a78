#pragma once
// The named character sets the toolkit trims and splits text by, and one trim over UTF-8 for
// all of them. Each caller names the set its rule asks for; the sets differ on purpose (a
// protocol field is trimmed of ASCII white space, a transcript of Unicode white space).
#include <string>
#include <string_view>

namespace vornic::CharacterSets {

enum class Set {
  // U+0020 and U+0009 only.
  blankOrTab,
  // What C's isspace takes in the "C" locale: U+0020 and U+0009..U+000D.
  asciiWhiteSpace,
  // U+0009 and the space separators (general category Zs: U+0020, U+00A0, U+1680,
  // U+2000..U+200A, U+202F, U+205F, U+3000); no line breaks.
  spaceSeparatorOrTab,
  // The Unicode White_Space property: the space separators, U+0009..U+000D, U+0085, U+2028 and
  // U+2029 (line breaks included).
  unicodeWhiteSpace,
  // What a regular expression's \s takes: U+0009, U+000A, U+000C, U+000D and the separators
  // (general categories Zs, Zl, Zp); not U+000B nor U+0085.
  patternSpace,
};

bool contains(Set set, char32_t c);

// `text` without the leading and trailing scalars of `set`. Bytes that are not valid UTF-8 are
// never trimmed (the trim stops at them), and the kept middle is copied as it is.
std::string trim(std::string_view text, Set set);

// `text` with every run of scalars of `set` replaced by one U+0020, in one pass. Bytes that are
// not valid UTF-8 are copied as they are and end a run.
std::string collapseRuns(std::string_view text, Set set);

}  // namespace vornic::CharacterSets
