#include "vornic/tts/pocket/pocket_tts_text_chunking.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "tests/tts/pocket/pocket_test_support.h"

namespace vornic {
namespace {

namespace S = PocketTtsSynthesizer;
using testing::kMarker;

using Strings = std::vector<std::string>;

const Strings kWords = {"the", "cat", "sat", "on", "mat", "dr", "smith", "arrived", "he", "it", "costs", "now",
                        "wait", "what", "really", "yes", "one", "two", "three", "four", "five", "six", "seven"};

// Known words cost one token each; anything else falls back to single characters.
SentencePieceTokenizer wordTokenizer() {
  std::vector<std::pair<std::string, float>> pieces = {{kMarker, -5}};
  for (char c = 33; c < 127; ++c) pieces.push_back({std::string(1, c), -10});
  for (const auto& w : kWords) {
    pieces.push_back({kMarker + w, -1});
    std::string cap = w;
    cap[0] = static_cast<char>(std::toupper(cap[0]));
    pieces.push_back({kMarker + cap, -1});
  }
  return SentencePieceTokenizer(testing::modelBytes(pieces));
}

TEST(PocketTtsTextChunkingTest, SentenceSplitting) {
  struct Case {
    std::string text;
    Strings sentences;
  };
  std::vector<Case> cases = {
      {"Dr. Smith arrived. He sat.", {"Dr. Smith arrived.", "He sat."}},
      {"J. R. Smith went.", {"J. R. Smith went."}},
      {"It costs 3.50 now.", {"It costs 3.50 now."}},
      {"Really?! Yes.", {"Really?", "!", "Yes."}},
      {"Wait... what", {"Wait.", ".", ".", "what"}},
      {"  one\ttwo.  ", {"one\ttwo."}},
      {"Line\nbreak stays. Next", {"Line\nbreak stays.", "Next"}},
  };
  for (const auto& c : cases) EXPECT_EQ(S::detail::splitSentences(c.text), c.sentences) << c.text;
}

TEST(PocketTtsTextChunkingTest, ClauseAndWordSplitting) {
  EXPECT_EQ(S::detail::splitAtClauseBoundaries("1,000,000"), Strings{"1,000,000"});
  EXPECT_EQ(S::detail::splitAtClauseBoundaries("a,b"), (Strings{"a,", "b"}));
  EXPECT_EQ(S::detail::splitAtClauseBoundaries("one; two: three, four"), (Strings{"one;", "two:", "three,", "four"}));
  EXPECT_EQ(S::detail::splitAtClauseBoundaries(",1,"), (Strings{",", "1,"}));
  auto t = wordTokenizer();
  EXPECT_EQ(S::detail::splitAtWordBoundaries("one two three four five", t, 2),
            (Strings{"one two", "three four", "five"}));
  // Fewer than two words: returned untouched.
  EXPECT_EQ(S::detail::splitAtWordBoundaries(" zzzzzz ", t, 2), Strings{" zzzzzz "});
}

TEST(PocketTtsTextChunkingTest, ChunkText) {
  auto t = wordTokenizer();
  EXPECT_EQ(S::chunkText("", t, 50), Strings{""});
  EXPECT_EQ(S::chunkText(" \n\t ", t, 50), Strings{""});
  // A text that fits is only trimmed.
  EXPECT_EQ(S::chunkText("  the  cat\nsat \n", t, 50), Strings{"the  cat\nsat"});
  // Sentences are packed greedily; whole joined candidates are counted.
  EXPECT_EQ(S::chunkText("The cat sat. The cat sat. The cat sat.", t, 8),
            (Strings{"The cat sat. The cat sat.", "The cat sat."}));
  // An oversized sentence goes to clauses, then words.
  EXPECT_EQ(S::chunkText("one two, three four five six seven.", t, 4),
            (Strings{"one two,", "three four five six", "seven."}));
  // A single word above the limit stays whole.
  std::string longWord(80, 'q');
  EXPECT_EQ(S::chunkText("the cat " + longWord + " sat", t, 50), (Strings{"the cat", longWord, "sat"}));
}

TEST(PocketTtsTextChunkingTest, NormalizeAndFrameBudget) {
  struct Case {
    std::string text;
    std::string normalized;
    int frames;
  };
  const std::string pad(8, ' ');
  std::vector<Case> cases = {
      {"hello world", pad + "Hello world.", 3},
      {"One two three four five!", "One two three four five!", 1},
      {"", pad, 3},
      {"Fine,;:", pad + "Fine.", 3},
      {"hello, ;", pad + "Hello,.", 3},
      {"  a\n\n b \t c  d  e ", "A b c d e.", 1},
      {"\xC3\x9F is sharp", pad + "SS is sharp.", 3},  // full upper-case mapping of ß
      {"42 is it", pad + "42 is it.", 3},
  };
  for (const auto& c : cases) {
    auto n = S::normalizeText(c.text);
    EXPECT_EQ(n.text, c.normalized) << c.text;
    EXPECT_EQ(n.framesAfterEos, c.frames) << c.text;
  }
  EXPECT_EQ(S::estimateMaxFrames(""), 25);
  EXPECT_EQ(S::estimateMaxFrames("two words"), 50);
  EXPECT_EQ(S::estimateMaxFrames(" three  words here "), 62);
}

std::string joinedBy(const Strings& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Only U+0020 separated words: a list written one word a line was one word, so its chunk's
// frame cap was three words' worth (a long list was cut short), and the word split found no
// place to cut it, leaving a chunk far over the token limit.
TEST(PocketTtsTextChunkingTest, EveryWhiteSpaceSeparatesWords) {
  auto t = wordTokenizer();
  Strings items;
  for (int i = 0; i < 96; ++i) items.push_back(kWords[i % kWords.size()]);
  const Strings separators = {"\n", "\t", "\r\n", " \n", "\n\n", "\v", "\f", "\u0085", "\u00A0", "\u2028", "\u2029",
                              "\u2003", "\u3000"};
  for (const auto& sep : separators) {
    const std::string list = "Shopping list:" + sep + joinedBy(items, sep);
    const std::string blank = "Shopping list: " + joinedBy(items, " ");
    // 98 words: 100 seconds of frames, however the words are separated.
    EXPECT_EQ(S::estimateMaxFrames(list), 1250) << ::testing::PrintToString(sep);
    EXPECT_EQ(S::estimateMaxFrames(blank), 1250);
    // Five words are no short text.
    EXPECT_EQ(S::normalizeText(joinedBy({"one", "two", "three", "four", "five"}, sep)).framesAfterEos, 1)
        << ::testing::PrintToString(sep);

    const auto chunks = S::chunkText(list, t, 50);
    EXPECT_GT(chunks.size(), 1u) << ::testing::PrintToString(sep);
    std::string rejoined;
    for (const auto& chunk : chunks) {
      EXPECT_LE(t.encode(chunk).size(), 50u) << ::testing::PrintToString(chunk);
      // Each chunk's cap is that of the same chunk written with blanks.
      EXPECT_EQ(S::estimateMaxFrames(chunk), S::estimateMaxFrames(replaced(chunk, sep, " ")))
          << ::testing::PrintToString(chunk);
      rejoined += (rejoined.empty() ? "" : " ") + replaced(chunk, sep, " ");
    }
    EXPECT_EQ(rejoined, blank) << ::testing::PrintToString(sep);
  }

  // A full stop after an abbreviation or an initial that follows a line break or a tab ends
  // no sentence, as after a space.
  EXPECT_EQ(S::detail::splitSentences("Items:\nDr. Smith came."), Strings{"Items:\nDr. Smith came."});
  EXPECT_EQ(S::detail::splitSentences("by\tJ. Smith."), Strings{"by\tJ. Smith."});
}

TEST(PocketTtsTextChunkingTest, RandomTextsStayWithinTheLimitAndKeepTheirWords) {
  auto t = wordTokenizer();
  std::mt19937 rng(11);
  const Strings extra = {",", ";", ".", "!", "?", "Dr.", "3.5", "1,000", "x", "zz"};
  for (int round = 0; round < 60; ++round) {
    std::ostringstream text;
    int count = 5 + static_cast<int>(rng() % 120);
    for (int i = 0; i < count; ++i) {
      if (i) text << ' ';
      if (rng() % 4 == 0)
        text << extra[rng() % extra.size()];
      else
        text << kWords[rng() % kWords.size()];
    }
    auto chunks = S::chunkText(text.str(), t, 50);
    std::string rejoined;
    for (const auto& chunk : chunks) {
      EXPECT_LE(t.encode(chunk).size(), 50u) << chunk;
      for (char c : chunk)
        if (c != ' ') rejoined += c;
    }
    std::string original;
    for (char c : text.str())
      if (c != ' ') original += c;
    EXPECT_EQ(rejoined, original);
  }
}

}  // namespace
}  // namespace vornic
