#pragma once
// English number words and the reading of SSML say-as content.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornic {

// Writes integers as English words («forty-two», «one thousand two hundred
// thirty-four», "zero"). Thread-safe.
class SpellOutFormatter {
 public:
  // The words for n, or nullopt when no words can be given (numbers of 10^18 and beyond).
  std::optional<std::string> string(std::int64_t n) const;
};

// The one shared formatter, created on first use.
const SpellOutFormatter& spellOutFormatter();

// The names of the ten digits, indexed by the digit.
inline constexpr std::array<std::string_view, 10> digitWords = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};

namespace SayAsInterpreter {

// The words to speak for the content of one say-as element, by its interpret-as value
// (cardinal/number, ordinal, digits, characters/spell-out, date, time, telephone,
// fraction). Content it cannot read comes back trimmed; an unknown kind gives the
// content unchanged.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format = std::nullopt);

// «twenty-first», «one hundred twelfth»; every 64-bit integer has words (the quintillions
// come before the formatter's words for the rest).
std::string ordinalWord(std::int64_t n);

// A year as spoken: «nineteen eighty-four», «two thousand five», «nineteen oh five».
std::string interpretYear(std::int64_t y);

}  // namespace SayAsInterpreter

}  // namespace vornic
