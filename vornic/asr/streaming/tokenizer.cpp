/*
 * Loads the id-to-piece table at construction and decodes ids through it, rethrowing
 * PieceVocabularyError as TokenizerError with the same message.
 */
#include "vornic/asr/streaming/tokenizer.h"

namespace vornic {

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  try {
    idToToken_ = loadPieceVocabulary(vocabPath, PieceShapes::objectOnly);
  } catch (const PieceVocabularyError& e) {
    throw TokenizerError(e.what());
  }
}

std::string Tokenizer::decode(const std::vector<int>& ids) const { return piecesToText(ids, idToToken_); }

}  // namespace vornic
