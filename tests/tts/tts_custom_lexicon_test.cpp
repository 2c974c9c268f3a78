/*
 * Tests the custom pronunciation lexicon: parsing of word=phonemes lines, forgiving lookups,
 * merging and loading from disk. Text becomes a map from words to token lists, and a lookup tries
 * the exact spelling before looser forms. Two kinds of failure are kept apart: bad line formats
 * raise TTSError with a line number, while files that cannot be read or decoded raise
 * filesystem_error.
 */
#include "vornic/tts/text/tts_custom_lexicon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic {
namespace {

using Tokens = std::vector<std::string>;

// Returns the message of a format error after checking its kind. Only TTSError is caught, so an
// exception of another type escapes and fails the calling test.
std::string parseError(const std::string& text) {
  try {
    TtsCustomLexicon::parse(text);
  } catch (const TTSError& e) {
    EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
    return e.what();
  }
  return "no error";
}

// Six entry lines leave five words, because "tight" occurs twice. The first '=' divides a line, so
// "a=b=c" gives the word "a" the tokens b, = and c. A '#' opens a comment only at the start of a
// line, after optional blanks; later it is phoneme text. Blanks around the '=' are trimmed, inner
// ones become " " tokens, and a tab counts as a blank.
TEST(TtsCustomLexiconTest, ParsesEntriesCommentsAndPhonemeText) {
  auto lexicon = TtsCustomLexicon::parse(
      "  # comment\n\n"
      "hello = h ə l ˈO\n"
      "tight=həlˈO\n"
      "word=abc # note\n"
      "a=b=c\n"
      "ice cream = aɪs\tkɹim\n"
      "tight=t\n");
  EXPECT_EQ(lexicon.count(), 5u);
  EXPECT_EQ(lexicon.phonemes("hello"), (Tokens{"h", " ", "ə", " ", "l", " ", "ˈ", "O"}));
  EXPECT_EQ(lexicon.phonemes("word"), (Tokens{"a", "b", "c", " ", "#", " ", "n", "o", "t", "e"}));
  EXPECT_EQ(lexicon.phonemes("a"), (Tokens{"b", "=", "c"}));
  EXPECT_EQ(lexicon.phonemes("ice cream"), (Tokens{"a", "ɪ", "s", " ", "k", "ɹ", "i", "m"}));
  EXPECT_EQ(lexicon.phonemes("tight"), Tokens{"t"});  // a later line replaces an earlier one
  EXPECT_TRUE(TtsCustomLexicon::parse("").isEmpty());
  EXPECT_TRUE(TtsCustomLexicon::parse("# only\n\n   \n").isEmpty());
}

// Split by scalar, the text would give three tokens instead of two.
TEST(TtsCustomLexiconTest, TokensAreCharactersNotScalars) {
  // A combining tie bar stays with the symbol it joins.
  EXPECT_EQ(TtsCustomLexicon::parsePhonemes("t\u0361ʃ"), (Tokens{"t\u0361", "ʃ"}));
}

TEST(TtsCustomLexiconTest, FormatErrorsNameTheLine) {
  EXPECT_EQ(parseError("=abc"), "Processing failed: Invalid lexicon format at line 1: empty word");
  EXPECT_EQ(parseError("ok=a\ncat="), "Processing failed: Invalid lexicon format at line 2: empty phonemes for 'cat'");
  EXPECT_EQ(parseError("cat=   "), "Processing failed: Invalid lexicon format at line 1: empty phonemes for 'cat'");
  EXPECT_EQ(parseError("# c\ncat abc"), "Processing failed: Invalid lexicon format at line 2: missing '=' separator");
  // Carriage return and line feed separate twice: the third line is line 5.
  EXPECT_EQ(parseError("a=b\r\nc=d\r\nbad\r\n"),
            "Processing failed: Invalid lexicon format at line 5: missing '=' separator");
}

// "Hello" and "hello" differ only in case, so the exact spelling must be tried first: "Hello"
// finds H, while "HELLO" has no exact entry and falls back to the lower-case h. "?!" is found by
// its exact key alone, as nothing remains of it once punctuation is stripped.
TEST(TtsCustomLexiconTest, LookupsForgiveCaseApostrophesAndPunctuation) {
  TtsCustomLexicon lexicon({{"Don\u2019t", {"d"}}, {"Hello", {"H"}}, {"hello", {"h"}}, {"?!", {"q"}}});
  EXPECT_EQ(lexicon.phonemes("don\u2019t"), Tokens{"d"});
  EXPECT_EQ(lexicon.phonemes("don't"), Tokens{"d"});
  EXPECT_EQ(lexicon.phonemes("DON'T"), Tokens{"d"});
  EXPECT_EQ(lexicon.phonemes("\"don't,\""), Tokens{"d"});
  EXPECT_EQ(lexicon.phonemes("HELLO"), Tokens{"h"});
  EXPECT_EQ(lexicon.phonemes("Hello"), Tokens{"H"});
  EXPECT_EQ(lexicon.phonemes("?!"), Tokens{"q"});
  EXPECT_EQ(lexicon.phonemes("?"), std::nullopt);  // empty lookup form finds nothing
  EXPECT_EQ(lexicon.phonemes("goodbye"), std::nullopt);
  // The key already in lower case wins here, although "Hello" sorts before it.
  EXPECT_EQ(lexicon.lowercaseEntries().at("hello"), Tokens{"h"});
}

// "NASA" sorts before "Nasa" because 'A' (0x41) is below 'a' (0x61), which makes the result
// independent of map order. An entry spelled "nasa" outranks both, even though it sorts last.
TEST(TtsCustomLexiconTest, CollidingEntriesPreferTheFirstKeyByCodePoint) {
  TtsCustomLexicon lexicon({{"NASA", {"N"}}, {"Nasa", {"n"}}});
  EXPECT_EQ(lexicon.phonemes("nasa"), Tokens{"N"});
  TtsCustomLexicon withCanonical({{"NASA", {"N"}}, {"Nasa", {"n"}}, {"nasa", {"c"}}});
  EXPECT_EQ(withCanonical.phonemes("nAsA"), Tokens{"c"});
}

TEST(TtsCustomLexiconTest, MergedTakesTheOtherLexiconsEntry) {
  TtsCustomLexicon first({{"cat", {"k"}}, {"dog", {"d"}}});
  TtsCustomLexicon second({{"cat", {"c"}}, {"Emu", {"e"}}});
  auto merged = first.merged(second);
  EXPECT_EQ(merged.count(), 3u);
  EXPECT_EQ(merged.phonemes("cat"), Tokens{"c"});
  // The merged lexicon must have lower-case forms for the added words too: the key is "Emu".
  EXPECT_EQ(merged.phonemes("emu"), Tokens{"e"});
  EXPECT_EQ(merged.phonemes("dog"), Tokens{"d"});
  EXPECT_TRUE(TtsCustomLexicon::empty().isEmpty());
}

TEST(TtsCustomLexiconTest, LoadsFilesAndReportsUnreadableOnes) {
  testing::TempDir dir;
  // The file opens with a UTF-8 byte order mark, which must not become part of the first word.
  testing::writeFile(dir / "ok.txt", "\xEF\xBB\xBFhello=h i\r\n# c\r\n");
  EXPECT_EQ(TtsCustomLexicon::load(dir / "ok.txt").phonemes("hello"), (Tokens{"h", " ", "i"}));
  EXPECT_THROW(TtsCustomLexicon::load(dir / "missing.txt"), std::filesystem::filesystem_error);
  testing::writeFile(dir / "latin1.txt", "caf\xE9=k\n");
  // 0xE9 followed by '=' is not valid UTF-8, so this fails as an unreadable file, before any line
  // is parsed.
  EXPECT_THROW(TtsCustomLexicon::load(dir / "latin1.txt"), std::filesystem::filesystem_error);
  testing::writeFile(dir / "bad.txt", "a=b\r\nnothing here\r\n");
  // This one decodes, so the error comes from the parser and has the other type.
  EXPECT_THROW(TtsCustomLexicon::load(dir / "bad.txt"), TTSError);

  // Before: a folder opened as a stream read as an empty lexicon, and a failed open reported
  // whatever errno held by then (even "Success"); now the failing call's own reason.
  for (const auto& [path, reason] : {std::pair{dir.path(), std::errc::is_a_directory},
                                     std::pair{dir / "missing.txt", std::errc::no_such_file_or_directory}}) {
    try {
      TtsCustomLexicon::load(path);
      ADD_FAILURE() << path;
    } catch (const std::filesystem::filesystem_error& e) {
      // Comparing two error codes checks category as well as value, so the code must be in the
      // generic category.
      EXPECT_EQ(e.code(), std::make_error_code(reason)) << e.what();
    }
  }
}

}  // namespace
}  // namespace vornic
