/*
 * Tests the full path from raw text to speakable text: numbers, money, times, units,
 * abbreviations, aliases, SSML and pronunciation markup in one call. Later stages change the
 * number of words, so the tests insist that overrides are numbered by the words of the final text,
 * in the way the chunker cuts it. The remaining tests cover broken input, parallel calls, random
 * mixtures and the spoken word count. Most tables go through one helper that compares the text and
 * expects no overrides.
 */
#include "vornic/tts/text/tts_text_preprocessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_recorder.h"
#include "vornic/core/app_logger.h"
#include "vornic/tts/text/kokoro_chunker.h"
#include "vornic/tts/text/spoken_word_count.h"

namespace vornic {
namespace {

using Tokens = std::vector<std::string>;

struct Case {
  std::string in, out;
};

// Runs each input through the whole pipeline. Since it also demands an empty override list, inputs
// with a surviving phoneme override need a test of their own.
void expectTexts(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = TtsTextPreprocessor::preprocessDetailed(c.in);
    EXPECT_EQ(r.text, c.out) << "input «" << c.in << "»";
    EXPECT_TRUE(r.phoneticOverrides.empty()) << c.in;
  }
}

TEST(TtsTextPreprocessorTest, PlainTextComesBackUnchanged) {
  // Curly quotes and apostrophes become straight ones; apart from that, text with nothing to
  // expand must pass through untouched, including a lone «>».
  expectTexts({
      {"", ""},
      {"Hello, world", "Hello, world"},
      {"The quick brown fox > jumps.", "The quick brown fox > jumps."},
      {"it\u2019s", "it's"},
      {"\u201Cquoted\u201D \u2018single\u2019", "\"quoted\" 'single'"},
  });
}

TEST(TtsTextPreprocessorTest, NumbersSeparatorsAndRanges) {
  // Thousands commas are dropped before a number is read, and a hyphen between two numbers or
  // amounts turns into «to». Digits glued to letters, as in «mp3», stay. So do numbers beyond the
  // signed 64-bit range: 9223372036854775808 is one too large.
  expectTexts({
      {"1,000,000", "one million"},
      {"1,000-2,000", "one thousand to two thousand"},
      {"5-10", "five to ten"},
      {"$5-$10", "five dollars to ten dollars"},
      {"I have 42 cats", "I have forty-two cats"},
      {"3rd and mp3", "3rd and mp3"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"9223372036854775808 items", "9223372036854775808 items"},
  });
}

TEST(TtsTextPreprocessorTest, MoneyTimesAndDecimals) {
  // Singular and plural are chosen separately for the main unit and the cents, so €2.01 has
  // «euros» but «cent». A zero amount is still spoken before the cents. Minutes below ten get an
  // «oh», and a full hour gets «o'clock».
  expectTexts({
      {"$1", "one dollar"},
      {"$3.50", "three dollars and fifty cents"},
      {"€2.01", "two euros and one cent"},
      {"$0.99", "zero dollars and ninety-nine cents"},
      {"£3", "three pounds"},
      {"10:05", "ten oh five"},
      {"12:00", "twelve o'clock"},
      {"7:45", "seven forty-five"},
      {"13:45", "thirteen:forty-five"},
      {"3.14 is pi", "three point one four is pi"},
      {"pi is 3.14.", "pi is three.fourteen."},
  });
}

TEST(TtsTextPreprocessorTest, Units) {
  // The number before a unit may be digits or words, and the unit is singular just after a plain
  // one. Decimals and ranges take the plural. The number word has to stand by itself: «someone kg»
  // is left alone, whereas «x-one kg» is expanded. A number word without a unit stays as it is.
  expectTexts({
      {"2.5kg", "two point five kilograms"},
      {"1 km", "one kilometer"},
      {"5-10 kg", "five to ten kilograms"},
      {"3 min", "three minutes"},
      {"5kg", "five kilograms"},
      {"2.5 mi", "two point five miles"},
      {"5 in", "five inches"},
      {"one kg", "one kilogram"},
      {"two point five km", "two point five kilometers"},
      {"10 ml and 2 tbsp", "ten milliliters and two tablespoons"},
      {"6 fl oz", "six fluid ounces"},
      {"twenty five kg", "twenty five kilograms"},
      {"one hundred and five\tkm", "one hundred and five kilometers"},
      {"ONE KG", "ONE kilogram"},
      {"x-one kg", "x-one kilogram"},
      {"someone kg", "someone kg"},
      {"five", "five"},
  });
}

TEST(TtsTextPreprocessorTest, AbbreviationsAndAliases) {
  // Abbreviations match in either case. An alias without slashes replaces the bracketed text by
  // its own words, trimmed, and produces no override.
  expectTexts({
      {"cats vs dogs", "cats versus dogs"},
      {"apples, pears etc", "apples, pears etcetera"},
      {"VS", "versus"},
      {"[GIF](jif) files", "jif files"},
      {"[link text]( alias words )", "alias words"},
  });
}

TEST(TtsTextPreprocessorTest, MarkupAfterEarlierStages) {
  auto r = TtsTextPreprocessor::preprocessDetailed("[tomato](/təˈmeɪtoʊ/)");
  EXPECT_EQ(r.text, "tomato");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(r.phoneticOverrides[0].tokens, Tokens{"təˈmeɪtoʊ"});
  // The nine scalars include the stress mark, though the string is one token.
  EXPECT_EQ(r.phoneticOverrides[0].scalarTokens.size(), 9u);

  // Text inside markup goes through the earlier stages like any other text.
  auto units = TtsTextPreprocessor::preprocessDetailed("[5 kg](/faɪv/) please");
  EXPECT_EQ(units.text, "five kilograms please");
  ASSERT_EQ(units.phoneticOverrides.size(), 1u);
  // The override takes the text as it stands after unit expansion, so «5 kg» is recorded as «five
  // kilograms», with the index of its first word.
  EXPECT_EQ(units.phoneticOverrides[0].word, "five kilograms");
  EXPECT_EQ(units.phoneticOverrides[0].wordIndex, 0);
}

// Before: the front end and the chunker counted words by different rules ("ⓐ" was a word for
// the chunker only), so a later override fell on the wrong word; and an override whose word
// was gone fell on a neighbouring word (or word 0).
TEST(TtsTextPreprocessorTest, OverridesLandOnTheChunkersWordOrAreDropped) {
  auto circled = TtsTextPreprocessor::preprocessDetailed("\u24D0 [tomato](/təˈmeɪtoʊ/)");
  ASSERT_EQ(circled.phoneticOverrides.size(), 1u);
  const auto atoms = KokoroChunker::tokenizeAtoms(circled.text);
  // Both the circled letter and «tomato» must be atoms, because the expected index below is a
  // position in this very list.
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[1].text, "tomato");
  EXPECT_EQ(circled.phoneticOverrides[0].wordIndex, 1);

  // Has to be set up before the calls below, whose warning it is asked for afterwards.
  testing::LogRecorder log;
  for (const char* text : {"hello [!!](/x/)", "[!!](/x/) hello", "hello <phoneme ph='x'>?</phoneme>"}) {
    auto r = TtsTextPreprocessor::preprocessDetailed(text);
    // The streamed part is evaluated only when the check fails, so overrides[0] isn't read while
    // the list is empty.
    EXPECT_TRUE(r.phoneticOverrides.empty()) << text << " -> " << r.phoneticOverrides[0].wordIndex;
  }
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Dropped the pronunciation override for '!!'"));
  // A word that survives keeps its override beside a lost one.
  auto mixed = TtsTextPreprocessor::preprocessDetailed("[!!](/x/) [tea](/tiː/)");
  ASSERT_EQ(mixed.phoneticOverrides.size(), 1u);
  EXPECT_EQ(mixed.phoneticOverrides[0].word, "tea");
  // The dropped «[!!]» takes up no word number, so «tea» is word 0 even though it is the second
  // span.
  EXPECT_EQ(mixed.phoneticOverrides[0].wordIndex, 0);
}

TEST(TtsTextPreprocessorTest, SsmlInsideThePipeline) {
  auto r = TtsTextPreprocessor::preprocessDetailed(
      "Say <phoneme alphabet='ipa' ph='t ə m ɑ t oʊ'>tomato</phoneme> now");
  EXPECT_EQ(r.text, "Say tomato now");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 1);
  // These elements leave plain text and no override. An unknown say-as kind passes 12 on to the
  // number stage, which still spells it out. Tags that aren't handled stay as text.
  expectTexts({
      {"<say-as interpret-as='ordinal'>3</say-as> place", "third place"},
      {"<say-as interpret-as='unknown'>12</say-as>", "twelve"},
      {"<sub alias='World Wide Web'>WWW</sub>", "World Wide Web"},
      {"<speak>", "<speak>"},
      {"<b>bold</i>", "<b>bold</i>"},
  });
}

// ---- mended faults

TEST(TtsTextPreprocessorTest, SsmlOverrideLandsOnItsWordAfterLaterStagesChangeTheWordCount) {
  // The SSML index was counted before money, units and numbers were spelled out, so it
  // pointed at "dollars" here instead of "tomato".
  auto r = TtsTextPreprocessor::preprocessDetailed(
      "It costs $5 for 3 kg of <phoneme ph='t ə m ɑ t oʊ'>tomato</phoneme> today");
  EXPECT_EQ(r.text, "It costs five dollars for three kilograms of tomato today");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  // Before «tomato» come It, costs, five, dollars, for, three, kilograms and of: eight words,
  // where the input has «$5» and «3 kg».
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 8);
  EXPECT_EQ(r.phoneticOverrides[0].word, "tomato");
}

TEST(TtsTextPreprocessorTest, SsmlAndMarkupOverridesShareOneOrderedList) {
  // Markup spans and alias markup before an SSML element used to be counted as words.
  auto r = TtsTextPreprocessor::preprocessDetailed(
      "[hello](/h ə l oʊ/) [GIF](jif) 1990 <phoneme ph='w ɜ l d'>world</phoneme> [again](/ə g ɛ n/)");
  EXPECT_EQ(r.text, "hello jif one thousand nine hundred ninety world again");
  ASSERT_EQ(r.phoneticOverrides.size(), 3u);
  EXPECT_EQ(r.phoneticOverrides[0].word, "hello");
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(r.phoneticOverrides[1].word, "world");
  // The year alone gives five words: hello 0, jif 1, the year 2 to 6, world 7.
  EXPECT_EQ(r.phoneticOverrides[1].wordIndex, 7);
  EXPECT_EQ(r.phoneticOverrides[2].word, "again");
  EXPECT_EQ(r.phoneticOverrides[2].wordIndex, 8);
}

TEST(TtsTextPreprocessorTest, SameWordOverridesComeSsmlFirst) {
  // A phoneme element inside a markup span gives one word two overrides. Neither is discarded;
  // just their order is fixed, with the element's «s» before the markup's «m».
  auto r = TtsTextPreprocessor::preprocessDetailed("[<phoneme ph='s'>word</phoneme>](/m/) next");
  EXPECT_EQ(r.text, "word next");
  ASSERT_EQ(r.phoneticOverrides.size(), 2u);
  EXPECT_EQ(r.phoneticOverrides[0].raw, "s");
  EXPECT_EQ(r.phoneticOverrides[1].raw, "m");
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(r.phoneticOverrides[1].wordIndex, 0);
}

// The count decides the form whichever way the unit is written: «1 lbs» is one pound. A
// capitalised «One» counts as one too. Temperatures inflect «degree» and not the scale name, and
// pounds sterling have «penny» and «pence» as their small unit.
TEST(TtsTextPreprocessorTest, UnitWordsInflectProperly) {
  // "foot" became «foots», plural table words gained another "s", and "one" took the plural.
  expectTexts({
      {"6 ft", "six feet"},
      {"1 ft", "one foot"},
      {"3 lbs", "three pounds"},
      {"1 lbs", "one pound"},
      {"1 lb", "one pound"},
      {"20 °C", "twenty degrees Celsius"},
      {"1°C", "one degree Celsius"},
      {"one F", "one degree Fahrenheit"},
      {"One kg of flour", "One kilogram of flour"},
      {"£0.50", "zero pounds and fifty pence"},
      {"£1.01", "one pound and one penny"},
  });
}

// The period of «etc.» is dropped when a lower-case word follows, but kept before a capital or at
// the end of the text, where it also closes the sentence.
TEST(TtsTextPreprocessorTest, AbbreviationsWithAPeriodExpandBeforeAWord) {
  // A word boundary never follows a final period, so these were never expanded.
  expectTexts({
      {"Mr. Smith", "Mister Smith"},
      {"Mrs. Jones and Dr. Who", "Missus Jones and Doctor Who"},
      {"Prof. Plum lives on St. James", "Professor Plum lives on Saint James"},
      {"fruit, e.g. apples, i.e. food", "fruit, for example apples, that is food"},
      {"cats vs. dogs", "cats versus dogs"},
      {"apples, pears, etc. are fruit", "apples, pears, etcetera are fruit"},
      {"apples, pears, etc. More later.", "apples, pears, etcetera. More later."},
      {"I like apples etc.", "I like apples etcetera."},
  });
}

// A space makes the difference between «1990s», a decade, and «1990 s», seconds; «30s» is too
// short for a decade and means seconds. After a number, «in» stays a preposition when another
// number or «a» follows, so «1 in 10» differs from «12 in pipe».
TEST(TtsTextPreprocessorTest, DecadesAndPrepositionsAreNotUnits) {
  // «1990s» was read as 1990 seconds and «in» after a number as inches.
  expectTexts({
      {"the 1990s", "the nineteen nineties"},
      {"the 2000s", "the two thousands"},
      {"the 1800s", "the eighteen hundreds"},
      {"the '80s", "the 'eighties"},
      {"wait 30s", "wait thirty seconds"},
      {"1990 s", "one thousand nine hundred ninety seconds"},
      {"one in ten", "one in ten"},
      {"1 in 10", "one in ten"},
      {"one in a million", "one in a million"},
      {"12 in", "twelve inches"},
      {"a 12 in pipe", "a twelve inches pipe"},
  });
}

// A single decimal counts as tens of cents, so .5 is fifty. Before a scale word the amount is read
// as a plain decimal instead, and the currency moves behind it.
TEST(TtsTextPreprocessorTest, AmountsWithOneDecimalOrScaleWords) {
  // «$2.5» was read as two dollars and five cents.
  expectTexts({
      {"$2.5", "two dollars and fifty cents"},
      {"$5 million", "five million dollars"},
      {"$1.5 billion", "one point five billion dollars"},
  });
}

TEST(TtsTextPreprocessorTest, BadInputGivesSensibleText) {
  // Markup with an empty word or empty phonemes, or without its closing bracket, stays literal.
  // The cardinal is too large for 64 bits, so its digits survive both the SSML stage and the later
  // number stage.
  expectTexts({
      {"[](/x/)", "[](/x/)"},
      {"[word](//)", "[word](//)"},
      {"[word](/ /)", "[word](/ /)"},
      {"[word](/x/", "[word](/x/"},
      {"<say-as interpret-as='cardinal'>99999999999999999999</say-as>", "99999999999999999999"},
  });
  auto onlyMarkup = TtsTextPreprocessor::preprocessDetailed("<phoneme ph='x'></phoneme>");
  EXPECT_EQ(onlyMarkup.text, "");
  ASSERT_EQ(onlyMarkup.phoneticOverrides.size(), 1u);  // an element, though of no word
  EXPECT_EQ(TtsTextPreprocessor::preprocessDetailed("<phoneme ph='x'> </phoneme>").text, " ");
  // A caller's own private-use characters cannot pose as override positions.
  auto pua = TtsTextPreprocessor::preprocessDetailed("a \U000F0000 <phoneme ph='x'>b</phoneme>");
  // The private-use character is removed while the spaces on both sides stay, hence two in a row.
  // It doesn't count as a word, so «b» is word 1.
  EXPECT_EQ(pua.text, "a  b");
  ASSERT_EQ(pua.phoneticOverrides.size(), 1u);
  EXPECT_EQ(pua.phoneticOverrides[0].wordIndex, 1);
}

}  // namespace
}  // namespace vornic

#include <thread>

namespace vornic {
namespace {

// The input touches many stages at once, so that any state they shared between calls would have a
// chance to show. The result of a single call made beforehand is the yardstick for the threads.
TEST(TtsTextPreprocessorTest, ConcurrentCallersGetTheSameResult) {
  const std::string text =
      "Dr. Smith paid $3.50 at 10:05 for 2.5 kg, 1,000 items and <phoneme ph='t'>tea</phoneme> [GIF](jif).";
  const auto expected = TtsTextPreprocessor::preprocessDetailed(text);
  std::vector<std::thread> threads;
  // One byte per thread: std::vector<bool> packs them into shared words, a data race.
  std::vector<char> same(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      bool ok = true;
      // Once a comparison has failed, ok stays false and the short circuit skips the remaining
      // calls.
      for (int i = 0; i < 50; ++i) ok = ok && TtsTextPreprocessor::preprocessDetailed(text) == expected;
      same[static_cast<std::size_t>(t)] = ok ? 1 : 0;
    });
  }
  // Joining comes first because the threads write into same, which is read next, and use text and
  // expected by reference.
  for (auto& th : threads) th.join();
  for (char ok : same) EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vornic

#include <random>

namespace vornic {
namespace {

TEST(TtsTextPreprocessorTest, RandomMarkupSoupNeverLeaksPositionMarkers) {
  // Pieces that exercise every stage and their interplay.
  const std::vector<std::string> pieces = {
      "<phoneme ph='t ə'>", "</phoneme>", "<sub alias=\"x y\">", "</sub>", "<say-as interpret-as='digits'>",
      "</say-as>", "[", "]", "(", ")", "/", "/h i/", "$", "£", "€", "5", "1,000", "3.14", "10:05", "-", "kg",
      " in ", " one ", "Mr.", "etc.", " ", "\n", "word", "é", "\u0301", "❤️", "'", "1990s", "\U000F0001"};
  // A fixed seed makes failures repeatable. The generator's sequence is set by the C++ standard,
  // and taking remainders avoids the library distributions, whose results may differ between
  // implementations.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string input;
    // Gives 1 to 24 pieces, so the empty string isn't among the inputs.
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) input += pieces[rng() % pieces.size()];
    const auto r = TtsTextPreprocessor::preprocessDetailed(input);
    // F3 B0 are the leading UTF-8 bytes of U+F0000 to U+F0FFF. One of the pieces is U+F0001, so
    // such a character must vanish even when it came from the caller.
    EXPECT_EQ(r.text.find("\xF3\xB0"), std::string::npos) << input;  // no plane-15 scalar leaks out
    int previous = 0;
    for (const auto& o : r.phoneticOverrides) {
      // Equal indexes are allowed, since two overrides may share a word. Starting from 0 also
      // rules out negative ones.
      EXPECT_GE(o.wordIndex, previous) << input;
      previous = o.wordIndex;
    }
  }
}

// The count callers bound speech by is the words the chunker cuts the preprocessed text into,
// numbers it spells out counted as they are spelled.
TEST(TtsTextPreprocessorTest, SpokenWordCountIsTheWordsTheChunkerMakes) {
  struct Count {
    const char* in;
    size_t words;
  };
  // Punctuation alone counts nothing, while hyphens, slashes, dots and @ separate words. 1234567
  // gives eleven: one million two hundred thirty four thousand five hundred sixty seven. In
  // «x_21_y» the number gives two words between two letters. A combining mark doesn't split its
  // word, and the emoji counts as one.
  for (const Count& c : std::vector<Count>{
           {"", 0},
           {"  ,.;  ", 0},
           {"Hello, world.", 2},
           {"a,b/c-d", 4},
           {"don't stop", 2},
           {"well-known up-to-date", 5},
           {"me@mail.example.org", 4},
           {"1234567", 11},
           {"x_21_y", 4},
           {"caf\u00e9 na\u0131\u0308ve", 2},
           {"ok \U0001F44D", 2},
       }) {
    EXPECT_EQ(TtsTextPreprocessor::spokenWordCount(c.in), c.words) << c.in;
    size_t atoms = 0;
    for (const auto& atom : KokoroChunker::tokenizeAtoms(TtsTextPreprocessor::preprocessDetailed(c.in).text)) {
      // Atoms of other kinds aren't spoken as words and must not raise the count.
      if (atom.kind != KokoroChunker::AtomKind::word) continue;
      const auto spelled = KokoroChunker::spelledOutTokens(KokoroChunker::normalize(atom.text));
      // A number counts as many words as its spelling has; an atom without a spelled-out form
      // counts as one.
      atoms += spelled ? spelled->size() : 1;
    }
    // The fixed figure above pins the result, while this second check ties it to the chunker. A
    // change to the word rules on one side alone makes it fail.
    EXPECT_EQ(TtsTextPreprocessor::spokenWordCount(c.in), atoms) << c.in;
  }
}

}  // namespace
}  // namespace vornic
