#pragma once
// The id-to-piece vocabulary of the streaming transducers: a JSON object whose member names
// are decimal token ids and whose values are pieces ("\u2581" starts a word).
#include <filesystem>
#include <string>
#include <vector>

#include "vornic/asr/parakeet/piece_vocabulary.h"
#include "vornic/core/error.h"

namespace vornic {

class TokenizerError : public Error {
 public:
  using Error::Error;
};

class Tokenizer {
 public:
  // Throws TokenizerError naming the file when it cannot be read, is not JSON, or is not an
  // object of text values. Member names that are not integers within the range of int are
  // skipped; of two names for one id ("7" and "+7") the later in the file wins.
  explicit Tokenizer(const std::filesystem::path& vocabPath);

  // Pieces joined, word marks turned into spaces, spaces and tabs trimmed at both ends; ids
  // without a piece contribute nothing.
  std::string decode(const std::vector<int>& ids) const;

  size_t size() const { return idToToken_.size(); }

 private:
  PieceVocabulary idToToken_;
};

}  // namespace vornic
