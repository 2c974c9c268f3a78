/*
 * Checks how text is made ready for speech: symbols, units and acronyms are spelled out, the
 * result is split into sentences with pauses, and a long text is cut so that what is spoken of it
 * stays within a word and a byte bound. Tables pin exact results. A randomised test then takes
 * cuts of arbitrary text through the same steps as synthesis, from normalising to splitting to
 * parts for the engine, and counts the words that come out. The helpers before it work out
 * sentence ends and word counts separately from cutAtSentenceEnd, so the two can disagree.
 */
#include "apps/quillo_ondrel/speech_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apps/quillo_ondrel/text_utils.h"
#include "tests/service/spoken_words.h"

namespace vornic::quillo {
namespace {

using vornic::testing::wordsTheEngineSays;

// A unit is spelled out only in its exact case, after a number and with no letter following: "5ms"
// changes, "5 MS" and "5msec" do not. Acronyms likewise must not touch another letter ("APIs"
// stays), though a digit may follow ("API2" becomes "A P I2").
TEST(NormalizeForSpeechTest, SpeaksUnitsAcronymsAndSymbols) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The list type is spelled out because a range-for cannot deduce one from nested braces.
  for (const Case& c : std::initializer_list<Case>{
           {"Wait 5ms then 2 s.", "Wait 5 milliseconds then 2 seconds."},
           {"48kHz", "48 kilohertz"},
           {"44 Hz", "44 hertz"},
           {"5 MS", "5 MS"},
           {"1.5s", "1.5 seconds"},
           {"3 MB and 2GB", "3 megabytes and 2 gigabytes"},
           {"5msec", "5msec"},
           {"The API's URL", "The A P I's U R L"},
           {"APIs myAPI", "APIs myAPI"},
           {"API2", "A P I2"},
           {"CC", "Claude"},
           {"CCC", "CCC"},
           {"the HUD, TTS and STT", "the heads up display, voice synthesis and speech to text"},
           {"OS/CLI", "operating system/command line"},
           {"50% & more", "50 percent and more"},
           {"a \u2014 b", "a , b"},
           {"a\u2013b", "a, b"},
           {"x \u2192 y", "x to y"},
           {"  one\n\ttwo\r\n three  ", "one two three"},
           {"", ""},
       }) {
    EXPECT_EQ(normalizeForSpeech(c.in), c.out) << c.in;
  }
}

// With no jitter the pauses are 260 ms after a point, 420 after "?", 320 after "!", 520 after an
// ellipsis, 180 without a final mark and 200 for a blank text. "Really?!" gets 320, not 420, as
// its last mark decides. Marks before the first words are dropped, but a text of marks alone is
// kept as one chunk.
TEST(SplitSentencesTest, PausesFollowTheLastMark) {
  const JitterSource none = [] { return 0; };
  struct Case {
    const char* in;
    std::vector<SentenceChunk> out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Hello there. How are you?", {{"Hello there.", 260}, {"How are you?", 420}}},
           {"Done... Next!", {{"Done\u2026", 520}, {"Next!", 320}}},
           {"First part. second part without end", {{"First part.", 260}, {"second part without end", 180}}},
           {"Hello world", {{"Hello world", 180}}},
           {"", {{"", 200}}},
           {"   ", {{"   ", 200}}},
           {"?!", {{"?!", 180}}},
           {"...Hello.", {{"Hello.", 260}}},
           {"Really?! Yes.", {{"Really?!", 320}, {"Yes.", 260}}},
           // Before: "1." and "5 seconds." were spoken as two sentences with a pause between.
           {"Wait 1.5 seconds. Then 2.0.1 ships.", {{"Wait 1.5 seconds.", 260}, {"Then 2.0.1 ships.", 260}}},
           {"Version 2. 5 more", {{"Version 2.", 260}, {"5 more", 180}}},
           // Before: a decimal in a sentence without a final mark was cut at its point.
           {"It costs 3.50 dollars", {{"It costs 3.50 dollars", 180}}},
           {"The version is 2.5", {{"The version is 2.5", 180}}},
           {"Latency 12.5 ms", {{"Latency 12.5 ms", 180}}},
           {"Pi is 3.14159", {{"Pi is 3.14159", 180}}},
           {"Pi is 3.14. Or 3.1416 rounded", {{"Pi is 3.14.", 260}, {"Or 3.1416 rounded", 180}}},
           {"Total 1.5... Ok", {{"Total 1.5\u2026", 520}, {"Ok", 180}}},
           {"A.B. Next", {{"A.", 260}, {"B.", 260}, {"Next", 180}}},
           {"\u0663.\u0665 units", {{"\u0663.\u0665 units", 180}}},
       }) {
    const auto chunks = splitSentences(c.in, none);
    // Stops the test on a wrong count, since the loop would otherwise index past the end of the
    // expected chunks.
    ASSERT_EQ(chunks.size(), c.out.size()) << c.in;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].chunk, c.out[i].chunk) << c.in;
      EXPECT_EQ(chunks[i].trailingSilenceMs, c.out[i].trailingSilenceMs) << c.in;
    }
  }
}

// The words counted are the spoken ones: "Cost is 3.50 now." takes 7, because 3.50 is read as
// "three point five zero", so a bound of 6 drops "now.". For outsideServerFirst, 1234567 counts as
// 15, one for the piece and two for each of its 7 digits, which with "Call" and "now" makes 17.
// Bytes must fit both as written and as spoken: "x & y & z" is 9 bytes, but "x and y and z" is 13.
// If no sentence end fits, the cut falls between words, and inside a word only when not even one
// fits, never splitting a character.
TEST(CutAtSentenceEndTest, KeepsWholeSentencesWithinTheBound) {
  struct Case {
    const char* in;
    size_t words;
    size_t bytes;
    const char* out;
    SpeechFrontEnd frontEnd = SpeechFrontEnd::kokoro;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"One. Two. Three.", 3, 100, "One. Two. Three."},
           {"One. Two. Three.", 2, 100, "One. Two."},
           {"One. Two. Three.", 100, 12, "One. Two."},
           // Before: numbers were counted as one word each, however many the engine reads out.
           {"Cost is 3.50 now. Next one", 7, 100, "Cost is 3.50 now."},
           {"Cost is 3.50 now. Next one", 6, 100, "Cost is 3.50"},
           {"Call 1234567 now. Then go.", 13, 100, "Call 1234567 now."},
           {"Call 1234567 now. Then go.", 12, 100, "Call 1234567"},
           {"Paid $1,234,567.89 today.", 17, 100, "Paid $1,234,567.89"},
           // Before: words were counted at white space, but the engine says each run of letters
           // or digits between punctuation as a word.
           {"Mail me@x.org now. Then go.", 5, 100, "Mail me@x.org now."},
           {"Mail me@x.org now. Then go.", 4, 100, "Mail me@x."},
           {"a,b,c,d,e", 3, 100, "a,b,c,"},
           {"A well-known tool. More.", 4, 100, "A well-known tool."},
           {"A well-known tool. More.", 3, 100, "A well-known"},
           {"Call 1234567 now. Then go.", 17, 100, "Call 1234567 now.", SpeechFrontEnd::outsideServerFirst},
           {"Call 1234567 now. Then go.", 16, 100, "Call 1234567", SpeechFrontEnd::outsideServerFirst},
           // Before: the bytes were counted once spoken only, white space collapsed.
           {"One. Two.", 100, 9, "One. Two."},
           {"One.      Two.", 100, 10, "One."},
           {"Really?! Yes... no", 2, 100, "Really?! Yes..."},
           {"alpha beta gamma delta", 2, 100, "alpha beta"},
           {"alpha beta  gamma", 100, 12, "alpha beta"},
           {"abcdef", 100, 3, "abc"},
           {"\u00e9\u00e9\u00e9", 100, 3, "\u00e9"},
           // Before: the bound was measured before symbols became words, and words were counted
           // at blanks only, so that the byte cut fell inside a word.
           {"%%%%", 2, 100, "%%"},
           {"x & y & z", 100, 9, "x & y"},
           {"Up 5% now. Then more.", 3, 100, "Up 5%"},
           {"Up 5% now. Then more.", 4, 100, "Up 5% now."},
           {"a\nb\nc\nd", 2, 100, "a\nb"},
           {"a\u00a0b\u00a0c", 2, 100, "a\u00a0b"},
           {"One.\nTwo.\tThree.", 2, 100, "One.\nTwo."},
           {"alpha\tbeta\tgamma", 100, 12, "alpha\tbeta"},
       }) {
    EXPECT_EQ(cutAtSentenceEnd(c.in, c.words, c.bytes, c.frontEnd), c.out) << c.in << " " << c.words << " " << c.bytes;
  }
}

// Where each sentence of the text ends: a run of other characters, then a run of ". ! ?" or an
// ellipsis; a point between two digits is no mark.
std::vector<size_t> sentenceEnds(const std::string& text) {
  // Gives the length in bytes of the mark at this position, or 0 for none. The point in "1.5"
  // gives 0, while one ending the text after a digit gives 1.
  const auto markAt = [&](size_t at) -> size_t {
    if (text[at] == '!' || text[at] == '?') return 1;
    if (text[at] == '.') {
      return at > 0 && at + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[at - 1])) &&
                     std::isdigit(static_cast<unsigned char>(text[at + 1]))
                 ? 0
                 : 1;
    }
    return text.compare(at, 3, "\u2026") == 0 ? 3 : 0;
  };
  std::vector<size_t> ends;
  bool inSentence = false;
  for (size_t at = 0; at < text.size();) {
    if (markAt(at) == 0) {
      inSentence = true;
      ++at;
      continue;
    }
    while (at < text.size() && markAt(at) > 0) at += markAt(at);
    // Marks with nothing before them end no sentence: "...Hello." yields the single end 9, not 3
    // as well.
    if (inSentence) ends.push_back(at);
    inSentence = false;
  }
  return ends;
}

// What synthesis hands the engine for a normalised text: the whole, or each sentence in parts.
std::vector<std::string> textsHandedToTheEngine(const std::string& normalized) {
  // Jitter changes only the pauses, never the texts, so zero will do.
  const std::vector<SentenceChunk> sentences = splitSentences(normalized, [] { return 0; });
  if (synthesizedWhole(normalized, sentences)) return {normalized};
  std::vector<std::string> texts;
  for (const SentenceChunk& sentence : sentences) {
    for (std::string& part : partsForEngine(sentence.chunk)) texts.push_back(std::move(part));
  }
  return texts;
}

// Pieces between blanks that hold a letter or digit: each is said as a word at least. A piece of
// marks alone ("$", ".", a lone accent) is said as none.
size_t blankSeparatedPiecesSayingSomething(const std::string& spoken) {
  size_t pieces = 0;
  bool counted = false;
  for (size_t at = 0; at < spoken.size(); ++at) {
    if (spoken[at] == ' ') {
      counted = false;
      continue;
    }
    // The two-byte letter is matched at its first byte; its second byte matches nothing, so it
    // cannot count again.
    const bool says = std::isalnum(static_cast<unsigned char>(spoken[at])) || spoken.compare(at, 2, "\u00e9") == 0;
    if (says && !counted) ++pieces;
    counted = counted || says;
  }
  return pieces;
}

TEST(CutAtSentenceEndTest, WhatIsSpokenOfTheCutStaysWithinTheBoundWhateverTheText) {
  // Pieces are joined without separators so that new forms arise at the seams: "5" and "ms" make a
  // unit, "5", "." and "5" a decimal.
  const std::vector<std::string> pieces = {"a",  "word", " ",   "\n",  "\t", "\u00a0", ".",       "!",       "...", "%",
                                           "&", "API",  "CC",  "5",   "ms", "1.5",    "\u2014", "\u2192", "\u00e9", "\u0301",
                                           "$", ",",    "1234567"};
  // A fixed seed makes a failing text come up again on the next run.
  std::mt19937 random(6);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 30);
  std::uniform_int_distribution<size_t> words(1, 40);
  std::uniform_int_distribution<size_t> bytes(1, 80);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    const size_t maxWords = words(random);
    const size_t maxBytes = bytes(random);
    const SpeechFrontEnd frontEnd = i % 2 ? SpeechFrontEnd::kokoro : SpeechFrontEnd::outsideServerFirst;
    const std::string cut = cutAtSentenceEnd(text, maxWords, maxBytes, frontEnd);
    ASSERT_EQ(text.rfind(cut, 0), 0u) << text;
    ASSERT_LE(cut.size(), maxBytes) << text;
    const std::string spoken = normalizeForSpeech(cut);
    ASSERT_LE(spokenWordCount(spoken, frontEnd), maxWords) << text;
    // Checked for both front ends, because Kokoro reads the text too when the outside server
    // fails.
    ASSERT_LE(wordsTheEngineSays(textsHandedToTheEngine(spoken)), maxWords) << text;
    ASSERT_LE(blankSeparatedPiecesSayingSomething(spoken), maxWords) << text;  // spoken white space is blanks
    ASSERT_LE(spoken.size(), maxBytes) << text;
    // Applies the bounds to a prefix of the raw text, normalising it afresh, since the spoken form
    // may be longer or shorter than what was written.
    const auto fits = [&](size_t length) {
      const std::string said = normalizeForSpeech(text.substr(0, length));
      return length <= maxBytes && said.size() <= maxBytes && spokenWordCount(said, frontEnd) <= maxWords;
    };
    // A text that fits whole must come back untouched, trailing blanks and unfinished sentence
    // included.
    if (fits(text.size())) {
      ASSERT_EQ(cut, text);
      continue;
    }
    // The longest sentence end that fits, when one does.
    size_t longest = 0;
    for (size_t end : sentenceEnds(text)) {
      // Ends come in rising order, so the last one that fits is the longest.
      if (fits(end)) longest = end;
    }
    // When no sentence end fits, only the bounds asserted above apply to the cut.
    if (longest > 0) {
      ASSERT_EQ(cut.size(), longest) << text << " " << maxWords << " " << maxBytes;
    }
  }
}

TEST(SplitSentencesTest, JitterIsDrawnPerSentenceOnlyAndStaysInRange) {
  int draws = 0;
  // Successive draws give 10 and 20, so the pauses are 260 + 10 and 420 + 20. The tail has no
  // final mark and keeps its plain 180.
  const auto chunks = splitSentences("One. Two? tail", [&] { return ++draws * 10; });
  EXPECT_EQ(draws, 2);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].trailingSilenceMs, 270);
  EXPECT_EQ(chunks[1].trailingSilenceMs, 440);
  EXPECT_EQ(chunks[2].trailingSilenceMs, 180);

  std::set<int> seen;
  // The set is sorted, so its ends are the smallest and largest jitter seen; 81 distinct values
  // means every whole number from -30 to 50 came up.
  for (int i = 0; i < 5000; ++i) seen.insert(randomPauseJitter());
  EXPECT_EQ(*seen.begin(), -30);
  EXPECT_EQ(*seen.rbegin(), 50);
  EXPECT_EQ(seen.size(), 81u);
}

}  // namespace
}  // namespace vornic::quillo
