#pragma once
// The apostrophe variants every part of the text front end treats as one: ' ’ ʼ ‛ ‵ ′.
#include <array>

namespace vornic::text {

inline constexpr std::array<char32_t, 6> apostropheScalars = {0x27, 0x2019, 0x02BC, 0x201B, 0x2035, 0x2032};

}  // namespace vornic::text
