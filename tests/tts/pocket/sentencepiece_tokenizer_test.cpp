#include "vornic/tts/pocket/sentencepiece_tokenizer.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/tts/pocket/pocket_test_support.h"

namespace vornic {
namespace {

using testing::kMarker;
using testing::modelBytes;
using Kind = SentencePieceProto::ParseError::Kind;

SentencePieceTokenizer tokenizerOf(const std::vector<std::pair<std::string, float>>& pieces) {
  return SentencePieceTokenizer(modelBytes(pieces));
}

TEST(SentencePieceTokenizerTest, SegmentationEdges) {
  auto t = tokenizerOf({{kMarker, -1}, {"a", -1}, {kMarker + "a", -2}, {"h", -1}, {"i", -1}});
  EXPECT_TRUE(t.encode("").empty());
  // One space is two markers.
  EXPECT_EQ(t.encode(" "), (std::vector<int>{0, 0}));
  // Two segmentations of -2: the one whose last piece is longest wins.
  EXPECT_EQ(t.encode("a"), (std::vector<int>{2}));
  EXPECT_EQ(t.encode("hi"), (std::vector<int>{0, 3, 4}));
  // "é" has no piece: the fallback keeps what it can and drops it.
  EXPECT_EQ(t.encode("h\xC3\xA9"), (std::vector<int>{0, 3}));
  // Undecodable bytes are dropped the same way, never read as something else.
  EXPECT_EQ(t.encode("h\xFF"), (std::vector<int>{0, 3}));
}

TEST(SentencePieceTokenizerTest, DuplicatesCanonicalKeysAndScalarLengths) {
  // The later of two equal pieces wins.
  auto dup = tokenizerOf({{kMarker + "x", -1}, {kMarker + "x", -1}});
  EXPECT_EQ(dup.encode("x"), (std::vector<int>{1}));
  EXPECT_EQ(dup.idOf(kMarker + "x"), 1);

  // A decomposed piece matches composed text (canonical equivalence).
  auto composedPiece = tokenizerOf({{kMarker, -1}, {"e\xCC\x81", -1}});  // e + combining acute
  EXPECT_EQ(composedPiece.encode("\xC3\xA9"), (std::vector<int>{0, 1}));

  // A character outside the Basic Multilingual Plane is one scalar.
  auto wide = tokenizerOf({{kMarker + "\xF0\x9F\x98\x80", -1}});  // U+1F600
  EXPECT_EQ(wide.maxPieceLength(), 2);
  EXPECT_EQ(wide.encode("\xF0\x9F\x98\x80"), (std::vector<int>{0}));
}

TEST(SentencePieceTokenizerTest, CandidatesMatchUnderCanonicalEquivalenceInAnyForm) {
  const std::string acute = "\xCC\x81", dotBelow = "\xCC\xA3", horn = "\xCC\x9B";  // classes 230, 220, 216
  std::string acutes;
  for (int i = 0; i < 35; ++i) acutes += acute;
  auto t = tokenizerOf({{kMarker, -1},
                        {"a", -1},
                        {"o", -1},
                        {acute, -1},
                        {dotBelow, -1},
                        {horn, -1},
                        {"\xE1\xBA\xA1" + acute, -1},  // 6: a with dot below, composed, then acute
                        {"o" + horn + acutes, -1},        // 7: decomposed, 37 scalars
                        {"\xEA\xB0\x81", -1},           // 8: Hangul syllable GAG
                        {"\xE1\x84\x80", -1},
                        {"\xE1\x85\xA1", -1},
                        {"\xE1\x86\xA8", -1},
                        {dotBelow + acute, -1}});  // 12: marks only
  // o, 34 acutes, then the last acute and the dot below as the marks-only piece.
  std::vector<int> split = {0, 2};
  split.insert(split.end(), 34, 3);
  split.push_back(12);
  struct Case {
    std::string text;
    std::vector<int> ids;
  };
  const std::vector<Case> cases = {
      // Marks in the other order sort into the piece's form.
      {"a" + acute + dotBelow, {0, 6}},
      // The horn sorts ahead of 35 acutes and composes with the o: the whole run counts.
      {"o" + acutes + horn, {0, 7}},
      {"o" + acutes + dotBelow, split},
      // Jamo, or a syllable and a jamo, compose to the syllable.
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", {0, 8}},
      {"\xEA\xB0\x80\xE1\x86\xA8", {0, 8}},
      // A candidate that starts inside a run of marks.
      {"o" + acute + dotBelow, {0, 2, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
}

TEST(SentencePieceTokenizerTest, EmptyModelEncodesNothing) {
  SentencePieceTokenizer empty{std::string()};
  EXPECT_EQ(empty.maxPieceLength(), 0);
  EXPECT_TRUE(empty.encode("hello world").empty());
  EXPECT_TRUE(SentencePieceTokenizer().encode("x").empty());
}

TEST(SentencePieceTokenizerTest, HostileModelFiles) {
  std::string good = modelBytes({{"ab", -1}});
  struct Case {
    std::string name;
    std::string bytes;
    Kind kind;
  };
  std::string longVarint(10, '\xff');  // ten continuation bytes
  std::string badUtf8 = modelBytes({{"\xC3\x28", -1}});
  std::vector<Case> cases = {
      {"ends inside a varint", std::string("\x0a\x80", 2), Kind::unexpectedEnd},
      {"length past the end", std::string("\x0a\x05\x0a", 3), Kind::unexpectedEnd},
      {"huge length", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10), Kind::unexpectedEnd},
      {"cut piece", good.substr(0, good.size() - 2), Kind::unexpectedEnd},
      {"wire type 3", std::string("\x0b", 1), Kind::invalidData},
      {"wire type 7 inside a piece", std::string("\x0a\x01\x0f", 3), Kind::invalidData},
      {"varint of eleven bytes", "\x08" + longVarint, Kind::invalidData},
      {"piece text not UTF-8", badUtf8, Kind::invalidUtf8},
      {"fixed64 cut", std::string("\x09\x01\x02", 3), Kind::unexpectedEnd},
  };
  for (const auto& c : cases) {
    try {
      SentencePieceTokenizer t(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const SentencePieceProto::ParseError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
  }
  // Skipped fields of every accepted wire type, repeated fields (the later wins), no score.
  std::string model;
  model += std::string("\x10\x96\x01", 3);                   // field 2 varint
  model += std::string("\x19", 1) + std::string(8, '\x01');  // field 3 fixed64
  model += std::string("\x25", 1) + std::string(4, '\x02');  // field 4 fixed32
  model += std::string("\x2a\x02xy", 4);                     // field 5 bytes
  std::string piece = std::string("\x0a\x01q", 3) + std::string("\x0a\x01z", 3) + std::string("\x18\x01", 2);
  model += std::string("\x0a", 1) + static_cast<char>(piece.size()) + piece;
  auto pieces = SentencePieceProto::parse(model);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].piece, "z");
  EXPECT_EQ(pieces[0].score, 0.0f);

  // A cap on the pieces holds as they are read.
  const std::string three = modelBytes({{"a", -1}, {"b", -1}, {"c", -1}});
  EXPECT_EQ(SentencePieceProto::parse(three, 3).size(), 3u);
  try {
    SentencePieceTokenizer t(three, 2);
    ADD_FAILURE() << "three pieces accepted under a cap of two";
  } catch (const SentencePieceProto::ParseError& e) {
    EXPECT_EQ(e.kind(), Kind::invalidData);
  }
}

TEST(SentencePieceTokenizerTest, MatchesTheReferenceEncoderOnATrainedModel) {
  // Ids from spm_encode of the same model (tests/tts/pocket/data/make_tiny_unigram.sh).
  auto model = testing::readFile(std::string(VORNIC_POCKET_TEST_DATA) + "/tiny_unigram.model");
  SentencePieceTokenizer t(model);
  EXPECT_EQ(t.pieces().size(), 70u);
  struct Case {
    std::string text;
    std::vector<int> ids;
  };
  std::vector<Case> cases = {
      {"the quick brown fox jumps over a lazy dog", {27, 24, 35, 13, 16, 23, 37, 31, 12}},
      {"quiet water near the trees", {19, 7, 28, 27, 40}},
      {"a dog", {37, 12}},
      {"the birds sang quietly over bright water", {27, 18, 43, 61, 68, 66, 59, 19, 65, 52, 23, 43, 51, 67, 64, 59, 57, 63, 7}},
      {"a fox walked past green kites", {37, 13, 10, 69, 55, 43, 54, 68, 61, 63, 9, 32}},
      {"seventy children were playing", {43, 61, 69, 50, 69, 66, 63, 52, 42, 43, 60, 69, 67, 69, 20, 64, 66, 59}},
      {"birds sing, children play.", {18, 29, 4, 42, 20, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
}

}  // namespace
}  // namespace vornic
