/*
 * Pins down which code points belong to each whitespace set, then how trimming and collapsing
 * behave over UTF-8 text for a chosen set. A table checks membership one code point at a time; the
 * later tests run whole strings, built from code points where the text is valid and from raw bytes
 * where it is not.
 */
#include "vornic/core/character_sets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornic/core/string_utils.h"

namespace vornic {
namespace {

using CharacterSets::Set;

std::string utf8(std::u32string_view scalars) {
  std::string out;
  for (char32_t c : scalars) StringUtils::appendScalar(out, c);
  return out;
}

TEST(CharacterSets, EachSetHoldsWhatItsNameSays) {
  // The flags are filled by position, so their order here must match the columns of every row
  // below.
  struct Row {
    char32_t c;
    bool blankOrTab, asciiWhiteSpace, spaceSeparatorOrTab, unicodeWhiteSpace, patternSpace;
  };
  const std::vector<Row> rows = {
      {U' ', true, true, true, true, true},         {U'\t', true, true, true, true, true},
      {U'\n', false, true, false, true, true},      {U'\r', false, true, false, true, true},
      {U'\v', false, true, false, true, false},      {U'\u0085', false, false, false, true, false},
      {U'\u00A0', false, false, true, true, true},  {U'\u1680', false, false, true, true, true},
      {U'\u2009', false, false, true, true, true},  {U'\u2028', false, false, false, true, true},
      {U'\u2029', false, false, false, true, true}, {U'\u3000', false, false, true, true, true},
      {U'\u200B', false, false, false, false, false}, {U'\uFEFF', false, false, false, false, false},
      {U'a', false, false, false, false, false},     {U'\u00E9', false, false, false, false, false},
  };
  for (const Row& row : rows) {
    // The cast makes a failure show the code point as a number; C++20 deletes stream output of
    // char32_t to a narrow stream.
    SCOPED_TRACE(static_cast<unsigned>(row.c));
    EXPECT_EQ(CharacterSets::contains(Set::blankOrTab, row.c), row.blankOrTab);
    EXPECT_EQ(CharacterSets::contains(Set::asciiWhiteSpace, row.c), row.asciiWhiteSpace);
    EXPECT_EQ(CharacterSets::contains(Set::spaceSeparatorOrTab, row.c), row.spaceSeparatorOrTab);
    EXPECT_EQ(CharacterSets::contains(Set::unicodeWhiteSpace, row.c), row.unicodeWhiteSpace);
    EXPECT_EQ(CharacterSets::contains(Set::patternSpace, row.c), row.patternSpace);
  }
}

TEST(CharacterSets, TrimKeepsTheMiddleAsWrittenAndStopsAtBadBytes) {
  EXPECT_EQ(CharacterSets::trim(utf8(U"\u3000\u00A0 a\u00A0b \u2028"), Set::unicodeWhiteSpace), utf8(U"a\u00A0b"));
  // U+2028 is outside this set, so trimming from the end stops there at once and the blank before
  // it survives.
  EXPECT_EQ(CharacterSets::trim(utf8(U"\u3000 a \u2028"), Set::spaceSeparatorOrTab), utf8(U"a \u2028"));
  // The leading U+00A0 likewise shields the tab and blank behind it, while the final newline goes.
  EXPECT_EQ(CharacterSets::trim(utf8(U"\u00A0\t a\n"), Set::asciiWhiteSpace), utf8(U"\u00A0\t a"));
  EXPECT_EQ(CharacterSets::trim(" \n a \t", Set::blankOrTab), "\n a");
  EXPECT_EQ(CharacterSets::trim(utf8(U"\u2028 \u0085"), Set::unicodeWhiteSpace), "");
  EXPECT_EQ(CharacterSets::trim("", Set::unicodeWhiteSpace), "");
  // A lone continuation byte or a cut sequence is kept, never half-trimmed.
  EXPECT_EQ(CharacterSets::trim(" \x80 a \xE3\x80", Set::unicodeWhiteSpace), "\x80 a \xE3\x80");
}

TEST(CharacterSets, CollapseMakesEveryRunOneBlank) {
  EXPECT_EQ(CharacterSets::collapseRuns(utf8(U"a \t\u3000b\n\nc"), Set::unicodeWhiteSpace), "a b c");
  // Neither \v nor U+0085 is in this set, so both stay, and only the two blanks shrink to one.
  EXPECT_EQ(CharacterSets::collapseRuns(utf8(U"a\v\u0085b  c"), Set::patternSpace), utf8(U"a\v\u0085b c"));
  // Collapsing does not trim: the single blanks at both ends remain.
  EXPECT_EQ(CharacterSets::collapseRuns(" \x80 ", Set::unicodeWhiteSpace), " \x80 ");
  EXPECT_EQ(CharacterSets::collapseRuns("", Set::blankOrTab), "");
}

}  // namespace
}  // namespace vornic
