#include "vornic/tts/text/kokoro_chunker.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <thread>

#include "tests/tts/kokoro_chunker_test_support.h"
#include "vornic/tts/text/tts_text_preprocessor.h"

namespace vornic {
namespace {

using KokoroChunker::Lexicon;
using KokoroChunker::PhonemeSet;
using KokoroChunker::Tokens;
using Strings = std::vector<std::string>;
using testing::ChunkerEnvironment;
using testing::EnglishModel;

std::vector<TextChunk> chunkText(const std::string& text, const Lexicon& lexicon, int targetTokens,
                                 const std::vector<TtsPhoneticOverride>& overrides = {},
                                 const PhonemeSet& allowed = testing::defaultAllowed()) {
  return KokoroChunker::chunk(text, lexicon, {}, std::nullopt, targetTokens, false, allowed, overrides);
}

Strings allWords(const std::vector<TextChunk>& chunks) {
  Strings words;
  for (const auto& c : chunks) words.insert(words.end(), c.words.begin(), c.words.end());
  return words;
}

// Every word of the text that a pronunciation exists for, in order.
Strings wordsOf(const std::string& text) {
  Strings words;
  for (const auto& a : KokoroChunker::tokenizeAtoms(text))
    if (a.kind == KokoroChunker::AtomKind::word) words.push_back(a.text);
  return words;
}

TEST(KokoroChunkerTest, CapacityAndThreshold) {
  struct Case {
    int target;
    bool languageToken;
    int capacity;
    int threshold;
  };
  for (const auto& c : std::vector<Case>{{124, false, 110, 110},
                                         {124, true, 109, 109},
                                         {300, false, 286, 242},
                                         {256, false, 242, 242},
                                         {257, false, 243, 242},
                                         {10, false, 1, 1},
                                         {15, false, 1, 1},
                                         {16, false, 2, 2},
                                         {-5, true, 1, 1},
                                         {std::numeric_limits<int>::min(), false, 1, 1},
                                         {std::numeric_limits<int>::max(), false, 1'000'000'000, 242}}) {
    EXPECT_EQ(KokoroChunker::capacityFor(c.target, c.languageToken), c.capacity) << c.target;
    EXPECT_EQ(KokoroChunker::mergeThreshold(c.capacity), c.threshold) << c.target;
  }
}

TEST(KokoroChunkerTest, CollapsesNewlines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a \n b", "a   b"},
      {"Hi.\n\nHow are you?", "Hi. How are you?"},
      {"a\r\nb\rc\u2028d\u2029e\u0085f\vg\fh", "a b c d e f g h"},
      {"\n\nx\n", "x"},
      {"  no breaks  ", "  no breaks  "},
      {"\n", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(KokoroChunker::collapseNewlines(in), out) << in;
}

TEST(KokoroChunkerTest, SplitsSentencesWithoutBreakingAtAbbreviations) {
  EXPECT_EQ(KokoroChunker::splitIntoSentences("Hi. How are you?"), (Strings{"Hi.", "How are you?"}));
  EXPECT_EQ(KokoroChunker::splitIntoSentences("Mr. Smith met Dr. Jones. They talked."),
            (Strings{"Mr. Smith met Dr. Jones.", "They talked."}));
  EXPECT_EQ(KokoroChunker::splitIntoSentences("Wait!  Really?! Yes"), (Strings{"Wait!", "Really?!", "Yes"}));
  EXPECT_EQ(KokoroChunker::splitIntoSentences("?!..."), (Strings{"?!..."}));
  EXPECT_EQ(KokoroChunker::splitIntoSentences("   "), (Strings{"   "}));
}

TEST(KokoroChunkerTest, JoinsSegments) {
  EXPECT_EQ(KokoroChunker::appendSegment("Hello", ", world"), "Hello, world");
  EXPECT_EQ(KokoroChunker::appendSegment("Hello", "world"), "Hello world");
  EXPECT_EQ(KokoroChunker::appendSegment("", "  x "), "x");
  EXPECT_EQ(KokoroChunker::appendSegment("a ", "  "), "a ");
  EXPECT_EQ(KokoroChunker::appendSegment("a", "\u2019s"), "a\u2019s");
  EXPECT_EQ(KokoroChunker::appendSegment("a", "\u2014b"), "a\u2014b");
}

TEST(KokoroChunkerTest, SplitsByCommaSemicolonAndColon) {
  EXPECT_EQ(KokoroChunker::splitByPunctuation("one, two; three: four. five"),
            (Strings{"one,", "two;", "three:", "four. five"}));
  EXPECT_EQ(KokoroChunker::splitByPunctuation("no breaks here!"), (Strings{"no breaks here!"}));
  EXPECT_EQ(KokoroChunker::splitByPunctuation(",,, a"), (Strings{",", ",", ",", "a"}));
  EXPECT_EQ(KokoroChunker::splitByPunctuation("tail,"), (Strings{"tail,"}));
  EXPECT_EQ(KokoroChunker::splitByPunctuation(""), Strings{});
}

TEST(KokoroChunkerTest, CountsTokensLikeTheBuilderAndStopsPastCapacity) {
  ChunkerEnvironment env;
  const Lexicon lexicon = testing::letterLexicon({"hello", "world"});
  const PhonemeSet allowed = testing::defaultAllowed();
  KokoroChunker::WordResolution context{lexicon, {}, nullptr, allowed, std::nullopt};
  // 5 + "," + 5 + "!" with no space token next to a mark; unknown words count nothing.
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("Hello, world!", context, 100), 12);
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("hello world", context, 100), 11);
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("hello zzz world", context, 100), 11);
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("hello world hello", context, 3), 5);
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("", context, 3), 0);
  TtsCustomLexicon custom(TtsCustomLexicon::Entries{{"hello", {"h", "i"}}, {"world", {"Q"}}});
  KokoroChunker::WordResolution withCustom{lexicon, {}, &custom, allowed, std::nullopt};
  EXPECT_EQ(KokoroChunker::tokenCountForSegment("hello world", withCustom, 100), 8);
}

TEST(KokoroChunkerTest, MergesShortSentencesUpToTheThreshold) {
  ChunkerEnvironment env;
  // Words of 4 tokens: "aaaa." is 5 tokens, a joined pair 10 (no space token after a mark).
  Lexicon lexicon = testing::letterLexicon({"aaaa", "bbbb", "cccc", "dddd"});
  const PhonemeSet allowed = testing::defaultAllowed();
  KokoroChunker::WordResolution context{lexicon, {}, nullptr, allowed, std::nullopt};
  const std::string longSentence = "dddd dddd dddd dddd dddd.";  // 25 tokens
  const Strings sentences = {"aaaa.", "bbbb.", "cccc.", longSentence, "aaaa."};
  EXPECT_EQ(KokoroChunker::mergeShortSentences(sentences, context, 17),
            (Strings{"aaaa. bbbb. cccc.", longSentence, "aaaa."}));
  // A pair of exactly the threshold is merged; one token less keeps them apart.
  EXPECT_EQ(KokoroChunker::mergeShortSentences({"aaaa.", "bbbb."}, context, 10), (Strings{"aaaa. bbbb."}));
  EXPECT_EQ(KokoroChunker::mergeShortSentences({"aaaa.", "bbbb."}, context, 9), (Strings{"aaaa.", "bbbb."}));
  // A sentence of exactly the threshold is short and buffered; one above it stands alone and
  // nothing is merged across it.
  EXPECT_EQ(KokoroChunker::mergeShortSentences({"aaaa bbbb", "cccc"}, context, 9), (Strings{"aaaa bbbb", "cccc"}));
  EXPECT_EQ(KokoroChunker::mergeShortSentences({"aaaa", "aaaa bbbb c", "bbbb"}, context, 9),
            (Strings{"aaaa", "aaaa bbbb c", "bbbb"}));
  EXPECT_EQ(KokoroChunker::mergeShortSentences({" ", ""}, context, 10), Strings{});
}

// The merge and the punctuation split as they were first written: every candidate is counted
// whole. The chunker keeps running counts instead and must cut exactly the same segments.
Strings referenceMerge(const Strings& sentences, const KokoroChunker::WordResolution& context, int capacity) {
  using text::trimmed;
  Strings result;
  const int threshold = KokoroChunker::mergeThreshold(capacity);
  std::string buffer;
  auto flush = [&] {
    std::string kept = trimmed(buffer);
    if (!kept.empty()) result.push_back(std::move(kept));
    buffer.clear();
  };
  for (const auto& raw : sentences) {
    const std::string sentence = trimmed(raw);
    if (sentence.empty()) continue;
    if (KokoroChunker::tokenCountForSegment(sentence, context, capacity) > threshold) {
      flush();
      result.push_back(sentence);
    } else if (buffer.empty()) {
      buffer = sentence;
    } else {
      std::string candidate = KokoroChunker::appendSegment(buffer, sentence);
      if (KokoroChunker::tokenCountForSegment(candidate, context, capacity) <= threshold) {
        buffer = std::move(candidate);
      } else {
        flush();
        buffer = sentence;
      }
    }
  }
  flush();
  return result;
}

Strings referencePack(const std::string& segment, const KokoroChunker::WordResolution& context, int capacity) {
  using text::trimmed;
  std::string current;
  Strings output;
  for (const auto& rawPiece : KokoroChunker::splitByPunctuation(segment)) {
    const std::string piece = trimmed(rawPiece);
    if (piece.empty()) continue;
    std::string candidate = current.empty() ? piece : KokoroChunker::appendSegment(current, piece);
    if (KokoroChunker::tokenCountForSegment(candidate, context, capacity) > capacity && !current.empty()) {
      output.push_back(trimmed(current));
      current = piece;
      if (KokoroChunker::tokenCountForSegment(piece, context, capacity) > capacity) return {};
    } else {
      current = std::move(candidate);
    }
  }
  if (std::string rest = trimmed(current); !rest.empty()) output.push_back(std::move(rest));
  return output;
}

// Texts whose sentences add no token (emoji, words without a pronunciation) were merged by
// counting the whole merged buffer again for every sentence: quadratic time, hours at 1 MB.
// The running counts must give the reference's segments, on the joins where a count is not
// simply the sum (a word glued to the next sentence by an apostrophe, marks taken into the
// space before them, prepended and joining characters, bytes that are not UTF-8).
TEST(KokoroChunkerTest, RunningCountsCutTheSegmentsOfWholeCounts) {
  ChunkerEnvironment env;
  // "你好" has an entry without an allowed token: a CJK word that adds nothing.
  Lexicon lexicon = testing::letterLexicon({"aaaa", "bbbb", "cccc", "a", "s"});
  lexicon["\u4F60\u597D"] = {"ni3", "hao3"};
  const PhonemeSet allowed = testing::defaultAllowed();
  const KokoroChunker::WordResolution context{lexicon, {}, nullptr, allowed, std::nullopt};

  // Long inputs of sentences that add nothing, checked against the reference on a small size
  // (the reference is quadratic); the benchmark times the large ones.
  for (const std::string& unit : {std::string("\U0001F600\u3002"), std::string("\u4F60\u597D\u3002")}) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += unit;
    const Strings sentences = KokoroChunker::splitIntoSentences(text);
    ASSERT_EQ(sentences.size(), 400u);
    const Strings merged = KokoroChunker::mergeShortSentences(sentences, context, 20);
    EXPECT_EQ(merged, referenceMerge(sentences, context, 20));
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(KokoroChunker::packPunctuationPieces(merged[0], context, 20), referencePack(merged[0], context, 20));
    EXPECT_TRUE(chunkText(text, lexicon, 34).empty());
  }

  const Strings pieces = {"\U0001F600\u3002", "\u4F60\u597D\u3002", "aaaa.", "bbbb", "cccc!", "a", "'", "'s",
                          "\u2019s", "'aaaa.'", "\u0301", "e\u0301", "\u0600", "\u200D", "\U0001F1FA",
                          "\U0001F1F8", "\U0001F469\u200D", "\xE2", "\x80", "\xF0\x9F", "\r\n", ",", ";", ":",
                          "\u2014", "\u2026", ")", "\"", " ", "zork", "1999"};
  std::mt19937 rng(92);
  for (int round = 0; round < 300; ++round) {
    Strings sentences;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      std::string sentence;
      const int parts = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < parts; ++k) sentence += pieces[rng() % pieces.size()];
      sentences.push_back(sentence);
    }
    const int capacity = 1 + static_cast<int>(rng() % 24);
    std::string shown;
    for (const auto& sentence : sentences) shown += "[" + sentence + "]";
    EXPECT_EQ(KokoroChunker::mergeShortSentences(sentences, context, capacity),
              referenceMerge(sentences, context, capacity))
        << shown << " @" << capacity;
    std::string segment;
    for (const auto& sentence : sentences) segment += sentence + (rng() % 2 ? ", " : " ");
    EXPECT_EQ(KokoroChunker::packPunctuationPieces(segment, context, capacity),
              referencePack(segment, context, capacity))
        << segment << " @" << capacity;
  }
}

TEST(KokoroChunkerTest, ChunksShortAndLongSentences) {
  ChunkerEnvironment env;
  const Lexicon lexicon = testing::letterLexicon({"hi", "how", "are", "you", "aaaa", "bbbb", "cccc", "dddd"});
  auto chunks = chunkText("Hi.\n\nHow are you?", lexicon, 124);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].text, "Hi. How are you?");
  EXPECT_EQ(chunks[0].phonemes, (Tokens{"h", "i", ".", "h", "o", "w", " ", "a", "r", "e", " ", "y", "o", "u", "?"}));

  // Capacity 17 (target 31): three short sentences merged, the long one split at its commas,
  // the last one alone.
  const std::string text = "Aaaa. Bbbb. Cccc. Dddd dddd, dddd dddd, dddd. Aaaa.";
  ::testing::internal::CaptureStderr();
  chunks = chunkText(text, lexicon, 31);
  const std::string log = ::testing::internal::GetCapturedStderr();
  Strings texts;
  for (const auto& c : chunks) texts.push_back(c.text);
  EXPECT_EQ(texts, (Strings{"Aaaa. Bbbb. Cccc.", "Dddd dddd,", "dddd dddd, dddd.", "Aaaa."}));
  EXPECT_EQ(log.find("segmentsByPeriodsSplit"), std::string::npos) << log;
  for (const auto& c : chunks) EXPECT_LE(c.phonemes.size(), 17u);

  // Within capacity a segment is never split, whatever punctuation it holds.
  chunks = chunkText("aaaa, bbbb; cccc: dddd.", lexicon, 124);
  ASSERT_EQ(chunks.size(), 1u);
}

TEST(KokoroChunkerTest, OverLongSegmentsGoToTheChunkBuilder) {
  ChunkerEnvironment env;
  const Lexicon lexicon = testing::letterLexicon({"aaaa", "bbbb"});
  // No comma at all: one final segment, no warning; the builder closes chunks at capacity 9.
  ::testing::internal::CaptureStderr();
  auto chunks = chunkText("aaaa aaaa aaaa aaaa aaaa", lexicon, 23);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(chunks.size(), 3u);
  EXPECT_EQ(log.find("segmentsByPeriodsSplit"), std::string::npos) << log;

  // The first piece alone is over capacity: it stays a final segment of its own.
  ::testing::internal::CaptureStderr();
  chunks = chunkText("aaaa aaaa aaaa, bbbb", lexicon, 23);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("segmentsByPeriodsSplit"), std::string::npos) << log;
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].text, "bbbb");

  // A later piece alone over capacity gives up the split, with the warning; the builder packs
  // the whole segment.
  ::testing::internal::CaptureStderr();
  chunks = chunkText("bbbb, aaaa aaaa aaaa", lexicon, 23);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("segmentsByPeriodsSplit[0]: no punctuation-based split within capacity; deferring to chunk "
                     "builder"),
            std::string::npos)
      << log;
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].text, "bbbb, aaaa");
}

TEST(KokoroChunkerTest, OverridesFollowWordPositionsAcrossSegments) {
  ChunkerEnvironment env;
  Lexicon lexicon = testing::letterLexicon({"w", "x"});
  const std::string text = "w w. w w w. w w w w w";  // ten words, word 5 in the third sentence
  auto make = [](int index, const std::string& token, const std::string& word) {
    TtsPhoneticOverride o;
    o.wordIndex = index;
    o.tokens = {token};
    o.scalarTokens = {token};
    o.raw = token;
    o.word = word;
    return o;
  };
  // Given as 5, 2, 2 (and 40): applied as 2 (first given), 2 (stale), 5.
  const std::vector<TtsPhoneticOverride> overrides = {make(5, "f", "five"), make(2, "t", "two-first"),
                                                      make(2, "s", "two-second"), make(40, "z", "forty")};
  ::testing::internal::CaptureStderr();
  auto chunks = chunkText(text, lexicon, 124, overrides);
  const std::string log = ::testing::internal::GetCapturedStderr();
  Tokens phonemes;
  for (const auto& c : chunks) phonemes.insert(phonemes.end(), c.phonemes.begin(), c.phonemes.end());
  Tokens wordTokens;
  for (const auto& t : phonemes)
    if (t != " " && t != ".") wordTokens.push_back(t);
  EXPECT_EQ(wordTokens, (Tokens{"w", "w", "t", "w", "w", "f", "w", "w", "w", "w"}));
  EXPECT_NE(log.find("Skipping stale phonetic override for word: two-second (index 2)"), std::string::npos) << log;
  EXPECT_NE(log.find("Unused phonetic overrides for words: forty"), std::string::npos) << log;
}

// Word positions of the preprocessor's overrides must match the chunker's word count.
TEST(KokoroChunkerTest, PreprocessedOverridesLandOnTheirWords) {
  ChunkerEnvironment env(EnglishModel::fixture);
  const auto pre = TtsTextPreprocessor::preprocessDetailed(
      "It costs $5 for 3 kg of <phoneme ph='t ə m ɑ t oʊ'>tomato</phoneme> today.\n"
      "Then [hello](/h ə l oʊ/) world, again.");
  ASSERT_EQ(pre.phoneticOverrides.size(), 2u);
  ::testing::internal::CaptureStderr();
  auto chunks = KokoroChunker::chunk(pre.text, {}, {}, std::nullopt, 124, false, testing::defaultAllowed(),
                                     pre.phoneticOverrides);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("phonetic override"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unused phonetic overrides"), std::string::npos) << log;
  std::string spoken;
  for (const auto& c : chunks)
    for (const auto& t : c.phonemes) spoken += t;
  EXPECT_NE(spoken.find("təmɑt today"), std::string::npos) << spoken;
  EXPECT_NE(spoken.find("then həl world"), std::string::npos) << spoken;
}

TEST(KokoroChunkerTest, EmptyAndPunctuationOnlyTexts) {
  ChunkerEnvironment env;
  EXPECT_TRUE(chunkText("", {}, 124).empty());
  EXPECT_TRUE(chunkText(" \n\t\u2028 ", {}, 124).empty());
  auto chunks = chunkText("?!...,;--", {}, 124);
  Tokens phonemes;
  for (const auto& c : chunks) phonemes.insert(phonemes.end(), c.phonemes.begin(), c.phonemes.end());
  EXPECT_EQ(phonemes, (Tokens{"?", "!", ".", ".", ".", ",", ";"}));
  EXPECT_TRUE(chunkText("---", {}, 124).empty());
}

TEST(KokoroChunkerTest, BadInputNeverBreaksTheChunker) {
  ChunkerEnvironment env(EnglishModel::fixture);
  const Lexicon lexicon = testing::letterLexicon({"hello", "world"});
  // A word of 10,000 characters: the model's step cap keeps it within capacity.
  auto chunks = chunkText("hello " + std::string(10000, 'q') + " world", lexicon, 124);
  EXPECT_EQ(allWords(chunks), (Strings{"hello", std::string(10000, 'q'), "world"}));
  for (const auto& c : chunks) EXPECT_LE(c.phonemes.size(), 110u);

  // Emoji, mixed scripts and bytes that are not UTF-8 (read as U+FFFD marks).
  const std::string mixed = "hello \U0001F600\U0001F44D\u200D world \u4F60\u597D \u043C\u0438\u0440 \xFF\xFE\xC3 x\x80y";
  chunks = chunkText(mixed, lexicon, 124);
  ASSERT_FALSE(chunks.empty());
  const Strings words = allWords(chunks);
  EXPECT_EQ(words.front(), "hello");
  EXPECT_NE(std::find(words.begin(), words.end(), "world"), words.end());
  for (const auto& c : chunks) EXPECT_LE(c.phonemes.size(), 110u);

  // The smallest capacity still gives chunks of single words.
  chunks = chunkText("hello, world", lexicon, 10);
  EXPECT_EQ(allWords(chunks), (Strings{"hello", "world"}));
}

TEST(KokoroChunkerTest, ModelFailureEndsTheChunking) {
  ChunkerEnvironment env(EnglishModel::absent, nullptr);
  EXPECT_THROW(chunkText("hello zork", testing::letterLexicon({"hello"}), 124), G2PModel::G2PModelError);
  EXPECT_EQ(chunkText("hello", testing::letterLexicon({"hello"}), 124).size(), 1u);
}

// Callers on several threads share the grapheme-to-phoneme model and the sentence splitter.
TEST(KokoroChunkerTest, ConcurrentCallersGetTheSameChunks) {
  ChunkerEnvironment env(EnglishModel::fixture);
  const Lexicon lexicon = testing::letterLexicon({"the", "dog"});
  const std::string text = "Mr. Brown saw the dog. The dog saw zork, blip and quux. Dr. Who left.";
  const auto expected = chunkText(text, lexicon, 40);
  std::vector<std::vector<TextChunk>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = chunkText(text, lexicon, 40); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
  EXPECT_NE(std::find(expected[0].words.begin(), expected[0].words.end(), "Mr"), expected[0].words.end());
}

// Random English-like texts: every chunk is within capacity and the chunks' words are the
// text's words in order.
TEST(KokoroChunkerTest, RandomTextsKeepEveryWordWithinCapacity) {
  ChunkerEnvironment env;
  const Strings vocabulary = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "Mr.", "Smith",
                              "said", "it's", "don't", "walked", "running", "cities", "42", "1999", "e-mail",
                              "OK", "NASA", "a", "I", "x"};
  const Strings marks = {"", "", "", ",", ";", ":", ".", "!", "?", " -", "...", "\n"};
  // Every word is pronounced: from the lexicon directly, by a suffix rule, spelled out or as
  // a letter name.
  Lexicon lexicon = testing::letterLexicon({"the", "quick", "brown", "fox", "jump", "over", "lazy", "dog", "mr",
                                            "smith", "said", "it's", "don't", "walk", "run", "city", "e", "mail",
                                            "ok", "nasa", "a", "i", "forty", "two", "one", "thousand", "nine",
                                            "hundred", "ninety"});
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    const int words = 1 + static_cast<int>(rng() % 80);
    for (int i = 0; i < words; ++i) {
      if (!text.empty()) text += (rng() % 9 == 0) ? "\n" : " ";
      text += vocabulary[rng() % vocabulary.size()];
      text += marks[rng() % marks.size()];
    }
    const int target = 15 + static_cast<int>(rng() % 140);
    const size_t capacity = static_cast<size_t>(KokoroChunker::capacityFor(target, false));
    auto chunks = chunkText(text, lexicon, target);
    for (const auto& c : chunks) {
      EXPECT_FALSE(c.phonemes.empty());
      EXPECT_LE(c.phonemes.size(), capacity) << text << " @" << target;
    }
    EXPECT_EQ(allWords(chunks), wordsOf(KokoroChunker::collapseNewlines(text))) << text << " @" << target;
  }
}

}  // namespace
}  // namespace vornic
