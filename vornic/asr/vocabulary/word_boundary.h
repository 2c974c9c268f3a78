#pragma once
// Token pieces that start a word begin with U+2581 ("▁") or a space.
#include <string>

namespace vornic {

bool isWordBoundary(const std::string& piece);
// The piece without its boundary mark, or unchanged when it has none.
std::string stripWordBoundaryPrefix(const std::string& piece);

}  // namespace vornic
