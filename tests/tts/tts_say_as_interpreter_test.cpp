/*
 * Tests how numbers and marked-up content become spoken English, from the bare formatter up to the
 * interpreter. The formatter answers nothing for numbers it has no words for, and the interpreter
 * is expected to cover the rest of the 64-bit range itself. Content that doesn't suit its kind
 * mostly comes back as written, so many rows expect their own input. The tables pair a content, a
 * kind and an optional format with the exact words, and each row is a separate stateless call.
 */
#include "vornic/tts/text/say_as_interpreter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vornic {
namespace {

TEST(SpellOutFormatterTest, WritesEnglishCardinalWords) {
  const auto& f = spellOutFormatter();
  EXPECT_EQ(f.string(42), "forty-two");
  EXPECT_EQ(f.string(1234), "one thousand two hundred thirty-four");
  EXPECT_EQ(f.string(0), "zero");
  EXPECT_EQ(f.string(1000000), "one million");
  EXPECT_EQ(f.string(-5), "minus five");
}

TEST(SpellOutFormatterTest, GivesNothingWhereItHasNoWords) {
  // Beyond its rules the formatter writes digits; callers need "nothing" to fall back.
  EXPECT_EQ(spellOutFormatter().string(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(spellOutFormatter().string(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  // The table is indexed by the digit itself, so its order matters.
  EXPECT_EQ(digitWords[0], "zero");
  EXPECT_EQ(digitWords[9], "nine");
}

// One call of interpret with its expected answer. A format of nullopt stands for an absent
// attribute, which for dates selects the default order.
struct SayAsCase {
  std::string content;
  std::string kind;
  std::optional<std::string> format;
  std::string expected;
};

// The kind is matched without regard to case or outer spaces, as « Cardinal » shows. An unknown or
// empty kind returns the content untouched, spaces included. Letters read as «digits» give an
// empty string, unlike letters read as a cardinal, which come back as written.
TEST(SayAsInterpreterTest, InterpretsEveryKind) {
  // Dates default to month, day, year, so 13/01/2024 has no valid month and stays. Years are split
  // into pairs (1905 is «nineteen oh five»), except that 2000 and 2007 are read as whole numbers.
  // Times drop the seconds of 12:00:30, while a quote mark means minutes. Fractions have their own
  // words for halves and quarters, use ordinals for the rest, and take a plural when the numerator
  // isn't one: 5/16 gives «five sixteenths».
  const std::vector<SayAsCase> cases = {
        SayAsCase{"7", " Cardinal ", std::nullopt, "seven"},
        SayAsCase{"1,234", "number", std::nullopt, "one thousand two hundred thirty-four"},
        SayAsCase{"-5", "cardinal", std::nullopt, "minus five"},
        SayAsCase{"5-3", "cardinal", std::nullopt, "5-3"},
        SayAsCase{"abc", "cardinal", std::nullopt, "abc"},
        SayAsCase{"123456789012345678901234567890", "cardinal", std::nullopt, "123456789012345678901234567890"},
        SayAsCase{"ABC", "characters", std::nullopt, "A B C"},
        SayAsCase{"hi!", "spell-out", std::nullopt, "h i !"},
        SayAsCase{"", "characters", std::nullopt, ""},
        SayAsCase{"21st", "ordinal", std::nullopt, "twenty-first"},
        SayAsCase{"112", "ordinal", std::nullopt, "one hundred twelfth"},
        SayAsCase{"13", "ordinal", std::nullopt, "thirteenth"},
        SayAsCase{"20", "ordinal", std::nullopt, "twentieth"},
        SayAsCase{"23", "ordinal", std::nullopt, "twenty-third"},
        SayAsCase{"24", "ordinal", std::nullopt, "twenty-fourth"},
        SayAsCase{"100", "ordinal", std::nullopt, "one hundredth"},
        SayAsCase{"110", "ordinal", std::nullopt, "one hundred tenth"},
        SayAsCase{"111", "ordinal", std::nullopt, "one hundred eleventh"},
        SayAsCase{"1000", "ordinal", std::nullopt, "one thousandth"},
        SayAsCase{"x", "ordinal", std::nullopt, "x"},
        SayAsCase{"4-2", "digits", std::nullopt, "four two"},
        SayAsCase{"abc", "digits", std::nullopt, ""},
        SayAsCase{"555-1234", "telephone", std::nullopt, "five five five one two three four"},
        SayAsCase{"12/25/2024", "date", std::nullopt, "December twenty-fifth twenty twenty-four"},
        SayAsCase{"25.12.2024", "date", "DMY", "twenty-fifth December twenty twenty-four"},
        SayAsCase{"2024-12-25", "date", "ymd", "twenty twenty-four December twenty-fifth"},
        SayAsCase{"13/01/2024", "date", std::nullopt, "13/01/2024"},
        SayAsCase{"2/30", "date", "md", "February thirtieth"},
        SayAsCase{"2024", "date", std::nullopt, "2024"},
        SayAsCase{"1999", "date", "y", "nineteen ninety-nine"},
        SayAsCase{"2000", "date", "y", "two thousand"},
        SayAsCase{"2007", "date", "y", "two thousand seven"},
        SayAsCase{"1905", "date", "y", "nineteen oh five"},
        SayAsCase{"2100", "date", "y", "twenty-one hundred"},
        SayAsCase{"2010", "date", "y", "twenty ten"},
        SayAsCase{"no digits", "date", std::nullopt, "no digits"},
        SayAsCase{"7:00", "time", std::nullopt, "seven o'clock"},
        SayAsCase{"14:30", "time", std::nullopt, "fourteen thirty"},
        SayAsCase{"9:05", "time", std::nullopt, "nine oh five"},
        SayAsCase{"12:00:30", "time", std::nullopt, "twelve o'clock"},
        SayAsCase{"3'30\"", "time", std::nullopt, "three minutes thirty seconds"},
        SayAsCase{"1'", "time", std::nullopt, "one minute"},
        SayAsCase{"0'", "time", std::nullopt, "0'"},
        SayAsCase{"noon", "time", std::nullopt, "noon"},
        SayAsCase{"3/0", "fraction", std::nullopt, "3/0"},
        SayAsCase{"1/2", "fraction", std::nullopt, "one half"},
        SayAsCase{"7/10", "fraction", std::nullopt, "seven tenths"},
        SayAsCase{"1/3", "fraction", std::nullopt, "one third"},
        SayAsCase{"3/4", "fraction", std::nullopt, "three quarters"},
        SayAsCase{"5/16", "fraction", std::nullopt, "five sixteenths"},
        SayAsCase{"1 1/2", "fraction", std::nullopt, "one and one half"},
        SayAsCase{"2+3/4", "fraction", std::nullopt, "two and three quarters"},
        SayAsCase{" 7 ", "address", std::nullopt, " 7 "},
        SayAsCase{"42", "", std::nullopt, "42"}};
  for (const auto& c : cases) {
    // Kind and content go into the message because a failure would otherwise not tell which row of
    // the table broke.
    EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.expected)
        << c.kind << " of «" << c.content << "»";
  }
}

// The formatter's words end below 10^18: the largest 64-bit numbers, the smallest one and
// ordinals of twenty digits were spoken as digit strings.
TEST(SayAsInterpreterTest, EveryNumberThatFitsSixtyFourBitsIsSpokenAsWords) {
  const std::string int64Max =
      "nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion thirty-six billion "
      "eight hundred fifty-four million seven hundred seventy-five thousand eight hundred seven";
  // The magnitude of the smallest number is one more than the largest, so only the last word
  // differs: the five letters of «seven» are cut and «eight» is put in their place.
  const std::string int64MinMagnitude = int64Max.substr(0, int64Max.size() - 5) + "eight";
  // Cardinals reach the signed limits and ordinals the unsigned one, 18446744073709551615; one
  // more in either case comes back as digits. In an ordinal just the last word changes form, so
  // 2000000000000000012 ends in «twelfth». In the fraction, numerator and denominator are spelled
  // separately, hence «one one quintillionth».
  const std::vector<SayAsCase> cases = {
      SayAsCase{"999999999999999999", "cardinal", std::nullopt,
                "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion nine hundred ninety-nine "
                "billion nine hundred ninety-nine million nine hundred ninety-nine thousand nine hundred ninety-nine"},
      SayAsCase{"1000000000000000000", "cardinal", std::nullopt, "one quintillion"},
      SayAsCase{"-1000000000000000007", "number", std::nullopt, "minus one quintillion seven"},
      SayAsCase{"9223372036854775807", "cardinal", std::nullopt, int64Max},
      SayAsCase{"-9223372036854775808", "cardinal", std::nullopt, "minus " + int64MinMagnitude},
      SayAsCase{"9223372036854775808", "cardinal", std::nullopt, "9223372036854775808"},  // beyond 64 bits
      SayAsCase{"1000000000000000000th", "ordinal", std::nullopt, "one quintillionth"},
      SayAsCase{"2000000000000000012", "ordinal", std::nullopt, "two quintillion twelfth"},
      SayAsCase{"10000000000000000001", "ordinal", std::nullopt, "ten quintillion first"},
      SayAsCase{"18446744073709551615", "ordinal", std::nullopt,
                "eighteen quintillion four hundred forty-six quadrillion seven hundred forty-four trillion "
                "seventy-three billion seven hundred nine million five hundred fifty-one thousand six hundred "
                "fifteenth"},
      SayAsCase{"18446744073709551616", "ordinal", std::nullopt, "18446744073709551616"},  // beyond 64 bits
      SayAsCase{"1000000000000000000", "date", "y", "one quintillion"},
      SayAsCase{"1/1000000000000000000", "fraction", std::nullopt, "one one quintillionth"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.expected)
        << c.kind << " of «" << c.content << "»";
  }
  // The smallest value has no positive counterpart in 64 signed bits, so plain negation would
  // overflow. The expected text again swaps the last five letters, «eight» for «eighth».
  EXPECT_EQ(SayAsInterpreter::ordinalWord(std::numeric_limits<std::int64_t>::min()),
            "minus " + int64MinMagnitude.substr(0, int64MinMagnitude.size() - 5) + "eighth");
  EXPECT_EQ(SayAsInterpreter::ordinalWord(0), "zeroth");
}

}  // namespace
}  // namespace vornic
