/*
 * Detects and strips the mark that opens a word-starting piece, either kPieceWordMark or one
 * space.
 */
#include "vornic/asr/vocabulary/word_boundary.h"

#include "vornic/asr/parakeet/piece_vocabulary.h"

namespace vornic {

namespace {
constexpr std::string_view kMark = kPieceWordMark;
}

bool isWordBoundary(const std::string& piece) {
  return piece.rfind(kMark, 0) == 0 || (!piece.empty() && piece[0] == ' ');
}

std::string stripWordBoundaryPrefix(const std::string& piece) {
  // Only one mark is removed: a piece of two spaces keeps the second.
  if (piece.rfind(kMark, 0) == 0) return piece.substr(kMark.size());
  if (!piece.empty() && piece[0] == ' ') return piece.substr(1);
  return piece;
}

}  // namespace vornic
