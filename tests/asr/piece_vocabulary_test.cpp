/*
 * Checks the path from a JSON vocabulary to readable text: parsing into a map from id to piece,
 * loading the same from disk, and turning a list of ids back into words. Failures arrive as one
 * exception type, told apart by its kind and carrying a detail or a system error where there is
 * one. The last test builds its map by hand, so text conversion is checked without relying on the
 * parser.
 */
#include "vornic/asr/parakeet/piece_vocabulary.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using Kind = PieceVocabularyError::Kind;

TEST(PieceVocabularyTest, ShapesAndIdNames) {
  struct Case {
    const char* json;
    PieceShapes shapes;
    PieceVocabulary expected;
  };
  const Case accepted[] = {
      {R"(["a", "\u2581b"])", PieceShapes::arrayOrObject, {{0, "a"}, {1, "\u2581b"}}},
      {"[]", PieceShapes::arrayOrObject, {}},
      {"{}", PieceShapes::objectOnly, {}},
      // Sign allowed, digits only, within int; other names skipped.
      {R"({"1": "a", "+2": "b", "-3": "c", "-0": "z", "x": "d", "1 ": "e", "": "f", "+": "g", "0x1": "h"})",
       PieceShapes::objectOnly,
       {{1, "a"}, {2, "b"}, {-3, "c"}, {0, "z"}}},
      {R"({"2147483647": "max", "-2147483648": "min", "2147483648": "over", "-2147483649": "under",
           "99999999999999999999": "huge"})",
       PieceShapes::arrayOrObject,
       {{2147483647, "max"}, {-2147483648, "min"}}},
      // Of two names for one id the later in the document wins.
      {R"({"7": "first", "+7": "second", "07": "third"})", PieceShapes::objectOnly, {{7, "third"}}},
  };
  // Whole maps are compared, so a name that is skipped must leave no entry behind.
  for (const auto& c : accepted) EXPECT_EQ(parsePieceVocabulary(c.json, c.shapes), c.expected) << c.json;

  struct Refused {
    const char* json;
    PieceShapes shapes;
    Kind kind;
    const char* detail;  // for valueNotText
  };
  // For a value that is not text the detail is its array position or its object name. The last row
  // shows that values are checked even under names that are not ids: `x` would be skipped, yet its
  // null is refused, and it is reported ahead of the later `2`.
  const Refused refused[] = {
      {"{", PieceShapes::arrayOrObject, Kind::notJson, nullptr},
      {"", PieceShapes::objectOnly, Kind::notJson, nullptr},
      {R"(["a"])", PieceShapes::objectOnly, Kind::wrongShape, nullptr},
      {"5", PieceShapes::arrayOrObject, Kind::wrongShape, nullptr},
      {R"("text")", PieceShapes::arrayOrObject, Kind::wrongShape, nullptr},
      {R"(["a", 1])", PieceShapes::arrayOrObject, Kind::valueNotText, "1"},
      {R"({"0": "a", "x": null, "2": 5})", PieceShapes::objectOnly, Kind::valueNotText, "x"},
  };
  for (const auto& r : refused) {
    try {
      parsePieceVocabulary(r.json, r.shapes, "v.json");
      ADD_FAILURE() << r.json;
    } catch (const PieceVocabularyError& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.json;
      if (r.detail) {
        EXPECT_EQ(e.detail(), r.detail) << r.json;
      }
      // The source name passed in has to appear in every message, whatever the kind.
      EXPECT_NE(std::string(e.what()).find("v.json"), std::string::npos) << e.what();
    }
  }
}

// Nothing at the path counts as missing; something there that cannot be read counts as unable to
// open. Callers can tell the two apart by kind.
TEST(PieceVocabularyTest, FileErrorsAreTold) {
  testing::TempDir dir("piece-vocab");
  try {
    loadPieceVocabulary(dir / "none.json", PieceShapes::objectOnly);
    ADD_FAILURE();
  } catch (const PieceVocabularyError& e) {
    EXPECT_EQ(e.kind(), Kind::missing);
    EXPECT_EQ(e.systemError(), ENOENT);
    // The whole message is compared, ending in the system's own text for the error number.
    EXPECT_EQ(std::string(e.what()), "Cannot read vocabulary file " + (dir / "none.json").string() +
                                         ": No such file or directory");
  }
  // A link to nothing is something at the path: it fails to open instead.
  fs::create_symlink(dir / "none.json", dir / "link.json");
  try {
    loadPieceVocabulary(dir / "link.json", PieceShapes::objectOnly);
    ADD_FAILURE();
  } catch (const PieceVocabularyError& e) {
    EXPECT_EQ(e.kind(), Kind::cannotOpen);
  }
  // Before: a folder opened, read as nothing and was reported as text that is not JSON.
  fs::create_directory(dir / "folder.json");
  try {
    loadPieceVocabulary(dir / "folder.json", PieceShapes::objectOnly);
    ADD_FAILURE();
  } catch (const PieceVocabularyError& e) {
    EXPECT_EQ(e.kind(), Kind::cannotOpen);
    // On Linux a folder can be opened for reading and gives `EISDIR` only when read, so a
    // successful open alone is not enough to accept the path.
    EXPECT_EQ(e.systemError(), EISDIR);
    EXPECT_EQ(std::string(e.what()), "Cannot read vocabulary file " + (dir / "folder.json").string() + ": Is a directory");
  }
  testing::writeFile(dir / "v.json", R"({"3": "\u2581x"})");
  EXPECT_EQ(loadPieceVocabulary(dir / "v.json", PieceShapes::objectOnly), (PieceVocabulary{{3, "\u2581x"}}));
}

TEST(PieceVocabularyTest, WordMarksBecomeSpacesAndTheEndsAreTrimmed) {
  // Piece 3 is a bare word mark, 4 starts with a tab and a no-break space, 5 ends in a line break,
  // 6 is a single ideographic space and 7 is empty.
  const PieceVocabulary vocabulary = {{0, "\u2581he"}, {1, "llo"},   {2, "\u2581world"}, {3, "\u2581"},
                                      {4, "\t\u00a0x"},  {5, "y\n"},   {6, "\u3000"},      {7, ""}};
  struct Case {
    std::vector<int> ids;
    PieceTextOptions options;
    const char* text;
  };
  // Pieces are joined, marks become spaces, and only then are the ends trimmed, which is how the
  // mark before the first word disappears. A skipped id is left out before joining: 0, 3, 1, 2
  // would read "he llo world", but without 3 it reads "hello world". The default trim leaves line
  // breaks; the Unicode white space set removes them too.
  const Case cases[] = {
      {{0, 1, 2}, {}, "hello world"},
      {{2, 99, 0, 1}, {}, "world hello"},  // unknown ids contribute nothing
      {{}, {}, ""},
      {{3, 3}, {}, ""},
      {{1, 3, 3, 1}, {}, "llo  llo"},  // inner runs stay
      {{4, 6}, {}, "x"},               // tabs, no-break and ideographic spaces trimmed
      {{5}, {}, "y\n"},                // line breaks kept by default
      {{5}, {.trim = CharacterSets::Set::unicodeWhiteSpace, .skipId = std::nullopt}, "y"},
      {{0, 7, 1}, {}, "hello"},
      {{0, 3, 1, 2}, {.skipId = 3}, "hello world"},
      {{0, 1}, {.skipId = 1}, "he"},
  };
  for (const auto& c : cases) EXPECT_EQ(piecesToText(c.ids, vocabulary, c.options), c.text) << c.text;
  // Replaces marks one for one, so leading, doubled and trailing spaces all survive.
  EXPECT_EQ(withWordMarksAsSpaces("\u2581a\u2581\u2581b "), " a  b ") << "no trim";
}

}  // namespace
}  // namespace vornic
