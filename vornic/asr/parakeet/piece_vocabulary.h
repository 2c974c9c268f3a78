#pragma once
// The token vocabularies of the recognisers: reading an id -> piece JSON file, and turning the
// pieces of decoded ids back into text (U+2581 marks the start of a word). Every recogniser
// family reads and decodes through here and wraps PieceVocabularyError in its own error type.
// Free functions without state: safe from any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vornic/core/character_sets.h"
#include "vornic/core/error.h"

namespace vornic {

// Token id -> piece.
using PieceVocabulary = std::unordered_map<int, std::string>;

// The word-start mark of the pieces, U+2581.
inline constexpr std::string_view kPieceWordMark = "\u2581";

class PieceVocabularyError : public Error {
 public:
  enum class Kind {
    missing,       // nothing at the path (a dangling link counts as something)
    cannotOpen,    // present but not opened; systemError() says why
    notJson,       // detail() holds the parser's message
    wrongShape,    // not one of the accepted shapes
    valueNotText,  // a member or element that is not text; detail() names it
  };

  PieceVocabularyError(Kind kind, std::string description, std::filesystem::path file, std::string detail,
                       int systemError = 0)
      : Error(std::move(description)),
        kind_(kind),
        file_(std::move(file)),
        detail_(std::move(detail)),
        systemError_(systemError) {}

  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }
  // The member name (valueNotText) or the parser's message (notJson).
  const std::string& detail() const { return detail_; }
  // errno of a missing or unopened file, else 0.
  int systemError() const { return systemError_; }

 private:
  Kind kind_;
  std::filesystem::path file_;
  std::string detail_;
  int systemError_;
};

enum class PieceShapes {
  objectOnly,     // {"<id>": "piece", ...}
  arrayOrObject,  // also ["piece", ...] with id = position
};

// An optional sign and ASCII decimal digits only, within the range of int; absent otherwise.
std::optional<int> parsePieceId(std::string_view name);

// The vocabulary in `json`. Every value must be text; member names that parsePieceId refuses are
// skipped, and of two names for one id ("7" and "+7") the later in the document wins. `file`
// only names the source in errors. Throws PieceVocabularyError (notJson, wrongShape,
// valueNotText).
PieceVocabulary parsePieceVocabulary(std::string_view json, PieceShapes shapes, const std::filesystem::path& file = {});

// Reads `file` and parses it as above; also throws missing (no entry at the path, links not
// followed) and cannotOpen.
PieceVocabulary loadPieceVocabulary(const std::filesystem::path& file, PieceShapes shapes);

// `piece` with every U+2581 turned into a space.
std::string withWordMarksAsSpaces(std::string piece);

struct PieceTextOptions {
  // What is trimmed from both ends of the joined text.
  CharacterSets::Set trim = CharacterSets::Set::spaceSeparatorOrTab;
  // An id left out although it has a piece (a transducer's blank).
  std::optional<int> skipId;
};

// The pieces of `ids` joined in order (ids without a piece contribute nothing), every U+2581 turned
// into a space (so adjacent marks stay two spaces), then trimmed at both ends.
std::string piecesToText(const std::vector<int>& ids, const PieceVocabulary& vocabulary,
                         const PieceTextOptions& options = {});

}  // namespace vornic
