#pragma once
// A JSON number read into a float. The reader's own conversion of a double beyond a float's range
// is undefined (an infinity in practice): such a value is refused with the reader's
// out_of_range error instead.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "vornic/core/json_text.h"

namespace vornic {

template <typename Json>
float floatFromJson(const Json& value, std::string_view key) {
  const double d = value.template get<double>();  // a type error for what is no number
  if (std::abs(d) > std::numeric_limits<float>::max())
    throw Json::out_of_range::create(406, std::string(key) + " " + jsonQuote(value) + " is beyond a 32-bit float", &value);
  return static_cast<float>(d);
}

}  // namespace vornic
