#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vornic {

// "[1, 80, 3000]", as errors name a shape.
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace vornic
