/*
 * Tests how one text segment becomes chunks of phoneme tokens that fit the model's input. The
 * segment is cut into word and punctuation atoms, each word is resolved through a phonetic
 * override, the custom lexicon or the built-in one, and tokens are gathered until the next atom
 * would exceed the capacity. Word and override positions run on from one call to the next, so a
 * test that reuses a builder must reset them where they matter. Warnings go to stderr, which is
 * captured around the calls that should log.
 */
#include <gtest/gtest.h>

#include "tests/tts/kokoro_chunker_test_support.h"

namespace vornic {
namespace {

using KokoroChunker::AtomKind;
using KokoroChunker::AtomToken;
using KokoroChunker::Lexicon;
using KokoroChunker::PhonemeSet;
using KokoroChunker::Tokens;
using testing::ChunkerEnvironment;

// Holds all that one build call needs, with defaults, so a test sets only the fields it is about.
// The two indexes are advanced by each call and carry over to the next.
struct Builder {
  Lexicon lexicon;
  Lexicon caseSensitive;
  std::optional<TtsCustomLexicon> custom;
  PhonemeSet allowed = testing::defaultAllowed();
  int wordIndex = 0;
  size_t overrideIndex = 0;
  std::vector<TtsPhoneticOverride> overrides;

  std::vector<TextChunk> build(const std::string& segment, int capacity) {
    // Made anew for each call, so a change to the allowed set or the custom lexicon between two
    // calls takes effect. A null pointer stands for no custom lexicon.
    KokoroChunker::WordResolution context{lexicon, caseSensitive, custom ? &*custom : nullptr, allowed, std::nullopt};
    return KokoroChunker::buildChunks(segment, context, capacity, wordIndex, overrides, overrideIndex);
  }
};

// Fills both token forms from one list: {"w", "ʌ", "n"} gives the raw text "wʌn", which is then
// split into single characters for scalarTokens.
TtsPhoneticOverride override(int index, Tokens tokens, const std::string& word) {
  TtsPhoneticOverride o;
  o.wordIndex = index;
  o.tokens = tokens;
  for (const auto& t : tokens) o.raw += t;
  o.scalarTokens = text::characters(o.raw);
  o.word = word;
  return o;
}

TEST(KokoroChunkBuilderTest, Atoms) {
  using A = std::vector<AtomToken>;
  const AtomKind W = AtomKind::word;
  const AtomKind P = AtomKind::punctuation;
  struct Case {
    std::string text;
    A atoms;
  };
  // Whitespace separates atoms and is dropped, and a curly apostrophe becomes a straight one
  // inside its word. A hyphen cuts "e-mail" into three atoms, whereas "#", an emoji, a fraction or
  // a non-Latin digit counts as a word. Each mark of "..." is an atom of its own.
  const std::vector<Case> cases = {
      {"Don\u2019t stop", {{"Don't", W}, {"stop", W}}},
      {"e-mail", {{"e", W}, {"-", P}, {"mail", W}}},
      {"#1", {{"#1", W}}},
      {"\U0001F600", {{"\U0001F600", W}}},
      {"Hello, world!", {{"Hello", W}, {",", P}, {"world", W}, {"!", P}}},
      {"  a\t\nb  ", {{"a", W}, {"b", W}}},
      {"caf\u00E9 \u00BD \u0661", {{"caf\u00E9", W}, {"\u00BD", W}, {"\u0661", W}}},
      {"...", {{".", P}, {".", P}, {".", P}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(KokoroChunker::tokenizeAtoms(c.text), c.atoms) << c.text;
  // The lookup key is lower-cased and loses symbols, so an emoji, though a word atom, ends up with
  // an empty key and can match no entry. The straight apostrophe is kept because entries such as
  // "don't" need it.
  EXPECT_EQ(KokoroChunker::normalize("#1"), "1");
  EXPECT_EQ(KokoroChunker::normalize("\U0001F600"), "");
  EXPECT_EQ(KokoroChunker::normalize("Don't"), "don't");
  EXPECT_EQ(KokoroChunker::normalize("\u00C9COLE\u00B2"), "\u00E9cole");
  EXPECT_TRUE(KokoroChunker::isWordCharacter("*"));
  EXPECT_TRUE(KokoroChunker::isWordCharacter("\u00A9"));
  EXPECT_FALSE(KokoroChunker::isWordCharacter("-"));
}

TEST(KokoroChunkBuilderTest, WordsPunctuationAndSpaces) {
  ChunkerEnvironment env;
  Builder b;
  b.lexicon = testing::letterLexicon({"hello", "world", "e", "mail"});
  auto chunks = b.build("Hello, world!", 110);
  ASSERT_EQ(chunks.size(), 1u);
  // No space token stands next to a mark; the comma alone separates the two words here.
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"h", "e", "l", "l", "o", ",", "w", "o", "r", "l", "d", "!"}));
  EXPECT_EQ(chunks[0].words, (std::vector<std::string>{"Hello", "world"}));
  EXPECT_EQ(chunks[0].atoms, (std::vector<std::string>{"Hello", ",", "world", "!"}));
  EXPECT_EQ(chunks[0].text, "Hello, world!");
  EXPECT_EQ(chunks[0].totalFrames, 0);
  EXPECT_EQ(chunks[0].pauseAfterMs, 0);
  // Only words advance the position, not marks, because overrides are addressed by word number.
  EXPECT_EQ(b.wordIndex, 2);

  // A mark outside the vocabulary is dropped and a space token separates the words.
  chunks = b.build("e-mail", 110);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"e", " ", "m", "a", "i", "l"}));
  EXPECT_EQ(chunks[0].text, "e mail");
  b.allowed.insert("-");
  chunks = b.build("e-mail", 110);
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"e", "-", "m", "a", "i", "l"}));
  // The readable text puts spaces around the hyphen although the phonemes have none, so text and
  // tokens cannot be matched one to one.
  EXPECT_EQ(chunks[0].text, "e - mail");

  // An emoji takes a word position and emits nothing.
  b.wordIndex = 0;
  chunks = b.build("\U0001F600 hello", 110);
  EXPECT_EQ(chunks[0].words, (std::vector<std::string>{"hello"}));
  // The silent emoji still counts. If it did not, each override after it would land one word too
  // early.
  EXPECT_EQ(b.wordIndex, 2);

  // An empty allowed set drops every mark.
  b.allowed.clear();
  EXPECT_TRUE(b.build("!?", 110).empty());
}

TEST(KokoroChunkBuilderTest, CapacityBoundaries) {
  ChunkerEnvironment env;
  Builder b;
  // Word lengths of 3 and 8 tokens, so the sums below can be done by hand.
  b.lexicon = {{"abc", {"a", "b", "c"}}, {"long", {"a", "b", "c", "d", "e", "f", "g", "h"}}};
  // 3 + 1 + 3 = 7 exceeds 5: one word per chunk.
  auto chunks = b.build("abc abc abc", 5);
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& c : chunks) EXPECT_EQ(c.phonemes, (Tokens{"a", "b", "c"}));
  // 3 + 1 + 3 = 7 fits exactly 7 (the last count that passes), 6 does not.
  EXPECT_EQ(b.build("abc abc", 7).size(), 1u);
  EXPECT_EQ(b.build("abc abc", 6).size(), 2u);
  // Before: a single word above capacity made a chunk over capacity, which the model's fixed
  // input cannot take. Its tokens are now spread over chunks of at most capacity tokens.
  b.wordIndex = 0;
  chunks = b.build("abc long abc", 5);
  // At capacity 5 the 8 tokens of "long" split into 5 and 3. The last word would need 3 + 1 + 3 =
  // 7, so it opens a fourth chunk.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[1].phonemes, (Tokens{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(chunks[1].words, (std::vector<std::string>{"long"}));
  EXPECT_EQ(chunks[2].phonemes, (Tokens{"f", "g", "h"}));
  // A split word is listed only with its first part, so joining the word lists of all chunks gives
  // each spoken word once.
  EXPECT_TRUE(chunks[2].words.empty());
  EXPECT_EQ(chunks[3].words, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(b.wordIndex, 3);
  // A mark that would make capacity + 1 starts the next chunk.
  chunks = b.build("abc!", 3);
  // The three letters fill the chunk and the mark would be a fourth token, so it stands alone,
  // even without a word.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].phonemes, Tokens{"!"});
  EXPECT_EQ(chunks[1].text, "!");
  EXPECT_EQ(b.build("abc!", 4).size(), 1u);
  // A space token never ends or begins a chunk.
  for (const auto& c : b.build("abc abc abc abc abc", 9)) {
    EXPECT_NE(c.phonemes.front(), " ");
    EXPECT_NE(c.phonemes.back(), " ");
    EXPECT_LE(c.phonemes.size(), 9u);
  }
}

TEST(KokoroChunkBuilderTest, OverridesCustomLexiconAndWarnings) {
  ChunkerEnvironment env;
  Builder b;
  b.lexicon = testing::letterLexicon({"one", "two", "three", "four"});
  // "three" is given only tokens outside the vocabulary, so its entry is reported and the built-in
  // spelling is used in its place.
  b.custom = TtsCustomLexicon(TtsCustomLexicon::Entries{{"two", {"t", "u"}}, {"three", {"Q", "Z"}}});
  // Two overrides for word 0: the first applies, the second is stale at word 1. The override
  // for word 3 has IPA only: "ɹ" maps to "r".
  b.allowed.insert("r");
  // Listed by rising word number, since the builder walks them with an index that only moves
  // forward.
  b.overrides = {override(0, {"w", "ʌ", "n"}, "one"), override(0, {"x"}, "one"), override(3, {"ɹ"}, "four")};
  ::testing::internal::CaptureStderr();
  auto chunks = b.build("one two three four five", 110);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"w", "ʌ", "n", " ", "t", "u", " ", "t", "h", "r", "e", "e", " ", "r"}));
  EXPECT_EQ(chunks[0].words, (std::vector<std::string>{"one", "two", "three", "four"}));
  // All three are used up: two applied and one skipped as stale. A stale entry that stayed in
  // place would block those behind it.
  EXPECT_EQ(b.overrideIndex, 3u);
  // "five" has no pronunciation and is absent from the chunk's words, yet it takes a position like
  // any other word.
  EXPECT_EQ(b.wordIndex, 5);
  EXPECT_NE(log.find("Skipping stale phonetic override for word: one (index 0)"), std::string::npos) << log;
  EXPECT_NE(log.find("Custom lexicon entry for 'three' has no tokens in Kokoro vocabulary (first invalid: Q Z). "
                     "Ensure your custom phonemes match the Kokoro vocabulary."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Missing phoneme entries for: five"), std::string::npos) << log;

  // An override without usable tokens falls back, with its warning.
  Builder c;
  // A new builder, so its override index starts at 0 again and the entry for word 0 is not already
  // behind it.
  c.lexicon = testing::letterLexicon({"cat"});
  c.overrides = {override(0, {"Q"}, "cat")};
  ::testing::internal::CaptureStderr();
  chunks = c.build("cat", 110);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "Phonetic override for word index 0 (word: cat) produced no valid tokens; falling back to lexicon"),
            std::string::npos);
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"c", "a", "t"}));

  // An empty allowed set drops custom-lexicon tokens too (warned once per word).
  Builder d;
  d.custom = TtsCustomLexicon(TtsCustomLexicon::Entries{{"x", {"x"}}});
  d.allowed.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(d.build("x x", 110).empty());
  const std::string dlog = ::testing::internal::GetCapturedStderr();
  const std::string warning = "Custom lexicon entry for 'x' has no tokens";
  // Equal first and last positions mean that the warning appears no more than once, although the
  // word occurs twice.
  EXPECT_EQ(dlog.find(warning), dlog.rfind(warning));
}

TEST(KokoroChunkBuilderTest, MissingWordsAreSortedOnce) {
  ChunkerEnvironment env;
  Builder b;
  ::testing::internal::CaptureStderr();
  b.build("zz yy zz", 110);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The newline in the expected text marks the end of the list, so a second "zz" after it would
  // fail the match.
  EXPECT_NE(log.find("Missing phoneme entries for: yy, zz\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vornic
