#pragma once
// The unigram SentencePiece vocabulary of the flow-matching engine: a minimal reader of the
// model file's protocol-buffer form and a best-score segmenter over the piece scores.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornic/core/error.h"

namespace vornic {

namespace SentencePieceProto {

struct Piece {
  std::string piece;  // UTF-8
  float score = 0.0f;
  bool operator==(const Piece&) const = default;
};

class ParseError : public Error {
 public:
  enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
  explicit ParseError(Kind kind);
  // With what was wrong, for the description.
  ParseError(Kind kind, const std::string& detail);
  Kind kind() const { return kind_; }
  bool operator==(const ParseError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// Every piece of a model file, in file order. The file is outside input: every length is
// checked against the bytes left before it is used, and a file of more than maxPieces pieces,
// or of more than maxTextBytes bytes of piece text in all, fails with invalidData as soon as
// one more is read.
std::vector<Piece> parse(std::string_view data, size_t maxPieces = SIZE_MAX, size_t maxTextBytes = SIZE_MAX);

}  // namespace SentencePieceProto

class SentencePieceTokenizer {
 public:
  // A tokenizer without pieces: every text encodes to nothing.
  SentencePieceTokenizer() = default;
  // Throws SentencePieceProto::ParseError (invalidData beyond maxPieces pieces or maxTextBytes
  // bytes of piece text). Loading takes time and memory in proportion to the piece text.
  explicit SentencePieceTokenizer(std::string_view modelData, size_t maxPieces = SIZE_MAX,
                                  size_t maxTextBytes = SIZE_MAX);

  // Token ids of a UTF-8 text; never fails. Spaces become U+2581 and one U+2581 leads.
  std::vector<int> encode(std::string_view text) const;

  const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
  // Piece text (canonically composed) to id; of two equivalent pieces the later wins.
  int idOf(std::string_view piece) const;
  // Longest piece, in Unicode scalars.
  int maxPieceLength() const { return maxPieceLength_; }

 private:
  struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Dictionary = std::unordered_map<std::string, int, TransparentHash, std::equal_to<>>;

  struct Prepared;
  int lookup(const Prepared& text, size_t start, size_t length) const;
  void buildTrie();
  // Id of the piece spelling scalars [start, end) exactly, through the trie; -1 for none.
  int trieLookup(const Prepared& text, size_t start, size_t end) const;
  // Best-score segmentation of text already in composed form in one pass over its bytes: the
  // trie with failure links finds every piece ending at each position, longest first, so the
  // time is the text's length plus the number of matches, whatever the pieces' lengths.
  void relaxAllMatches(const Prepared& text, std::vector<float>& best, std::vector<int>& backId,
                       std::vector<size_t>& backStart) const;
  // The same for text that composition may change, from start k: each candidate is matched by
  // its canonical decomposition, built from the one before it in one step per scalar, so the
  // time is at most the text's length times the longest piece.
  struct DecomposedPieces;
  struct DecomposedText;
  void buildDecomposed();
  void relaxDecomposedFrom(const DecomposedText& text, size_t k, std::vector<float>& best, std::vector<int>& backId,
                           std::vector<size_t>& backStart) const;
  uint32_t child(uint32_t node, uint8_t byte) const;
  std::vector<int> viterbiDecode(const Prepared& text) const;
  std::vector<int> fallbackEncode(const Prepared& text) const;

  std::vector<SentencePieceProto::Piece> pieces_;
  Dictionary pieceToId_;
  int maxPieceLength_ = 0;
  // Byte trie of the composed piece texts: node n's children are childByte_/childNode_ in
  // [childStart_[n], childStart_[n + 1]); nodeId_[n] is the piece ending there, or -1.
  std::vector<uint32_t> childStart_;
  std::vector<uint8_t> childByte_;
  std::vector<uint32_t> childNode_;
  std::vector<int> nodeId_;
  // Failure link (longest proper suffix that is a trie path), output link (longest proper
  // suffix that is a piece, or none) and length in scalars, per node.
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> output_;
  std::vector<uint32_t> nodeScalars_;
  uint32_t rootChild_[256] = {};
  // Immutable once built; shared by copies.
  std::shared_ptr<const DecomposedPieces> decomposed_;
};

}  // namespace vornic
