#pragma once
// Numbers in messages: the shortest decimal text that reads back to the same value, a whole
// number keeping ".0" ("2.0", "1e-05", "nan", "inf").
#include <string>

#include <fmt/format.h>

namespace vornic {

template <typename Float>
std::string shortestText(Float value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace vornic
