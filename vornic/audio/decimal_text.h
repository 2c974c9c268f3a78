#pragma once
// Decimal text of a double the way log lines show rates and ratios: the shortest form that
// reads back the same, always with a fractional part ("16000.0", "0.3333333333333333").
#include <string>

#include <fmt/format.h>

namespace vornic {

inline std::string decimalText(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace vornic
