/*
 * Tests how phoneme, sub and say-as elements are found and replaced in text that need not be
 * well-formed XML. The parser reports each element with its byte range in the input, last one
 * first; the processor puts the spoken text in place of the elements and returns phoneme
 * overrides. Ranges refer to the input as written, whereas word indexes refer to the finished
 * output, and the tests keep these two ways of counting apart.
 */
#include "vornic/tts/text/ssml_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornic {
namespace {

using Tokens = std::vector<std::string>;

TEST(SSMLProcessorTest, PhonemeElementGivesAnOverrideForItsWord) {
  auto r = SSMLProcessor::process("Say <phoneme alphabet='ipa' ph='t ə m ɑ t oʊ'>tomato</phoneme> now");
  EXPECT_EQ(r.text, "Say tomato now");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  const auto& o = r.phoneticOverrides[0];
  // «Say» is word 0 of the output, so «tomato» is word 1.
  EXPECT_EQ(o.wordIndex, 1);
  EXPECT_EQ(o.tokens, (Tokens{"t", "ə", "m", "ɑ", "t", "oʊ"}));
  EXPECT_EQ(o.raw, "t ə m ɑ t oʊ");
  EXPECT_EQ(o.word, "tomato");
  EXPECT_EQ(o.scalarTokens.size(), 12u);  // every scalar of ph, spaces included
}

TEST(SSMLProcessorTest, ElementsAndTheirFallbacks) {
  struct Case {
    std::string in, out;
  };
  // An element lacking its needed attribute, unclosed tags, stray closing tags and unknown
  // elements stay as written. With nesting, the inner sub is replaced and the phoneme around it
  // remains as text. Content that can't be interpreted falls back to itself, whereas empty content
  // stays empty.
  const std::vector<Case> cases = {
      {"<sub alias='World Wide Web'>WWW</sub>", "World Wide Web"},
      {"<sub>WWW</sub>", "<sub>WWW</sub>"},
      {"<sub title='x'>WWW</sub>", "<sub title='x'>WWW</sub>"},
      {"<say-as interpret-as='cardinal'>42</say-as>", "forty-two"},
      {"<say-as interpret-as='address'> 7 </say-as>", " 7 "},
      // «digits» of letters gave nothing, silencing text that was meant to be spoken.
      {"call <say-as interpret-as='digits'>ABC</say-as> now", "call ABC now"},
      {"<say-as interpret-as='telephone'>n/a</say-as>", "n/a"},
      {"<say-as interpret-as='characters'></say-as>", ""},
      {"<say-as interpret-as=\"date\" format=\"dmy\">25.12.2024</say-as>", "twenty-fifth December twenty twenty-four"},
      {"<phoneme ph='x'><sub alias='y'>z</sub></phoneme>", "<phoneme ph='x'>y</phoneme>"},
      {"<phoneme>a</phoneme>", "<phoneme>a</phoneme>"},
      {"a > b", "a > b"},
      {"<speak>Hi <break/> &amp; bye</speak>", "<speak>Hi <break/> &amp; bye</speak>"},
      {"<sub alias='unclosed'>x", "<sub alias='unclosed'>x"},
      {"</sub><sub alias='ok'>x</sub></sub>", "</sub>ok</sub>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SSMLProcessor::process(c.in).text, c.out) << c.in;
}

TEST(SSMLProcessorTest, NamesAreCaseInsensitiveAndAlphabetDefaultsToIpa) {
  auto tags = SSMLTagParser::parse("<PHONEME PH='x'>a</PHONEME>");
  ASSERT_EQ(tags.size(), 1u);
  const auto* p = std::get_if<SSMLParsedTag::Phoneme>(&tags[0].type);
  // get_if gives null when the variant holds another kind of tag, so this must stop the test
  // before p is used.
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->alphabet, "ipa");
  EXPECT_EQ(p->ph, "x");
  EXPECT_EQ(p->content, "a");
  EXPECT_EQ(tags[0].rangeStart, 0u);
  // The opening tag takes 16 bytes, the content one and the closing tag 10. The end is exclusive.
  EXPECT_EQ(tags[0].rangeEnd, 27u);
}

TEST(SSMLProcessorTest, ParserListsTagsLastFirstWithByteRanges) {
  auto tags = SSMLTagParser::parse("é <sub alias='a'>b</sub> <say-as interpret-as='digits' format='x'>12</say-as>");
  ASSERT_EQ(tags.size(), 2u);
  // The say-as comes second in the text but first in the list. Going from back to front, a
  // replacement leaves the ranges of earlier elements valid.
  EXPECT_TRUE(std::holds_alternative<SSMLParsedTag::SayAs>(tags[0].type));
  EXPECT_EQ(std::get<SSMLParsedTag::SayAs>(tags[0].type).format, "x");
  EXPECT_EQ(tags[1].rangeStart, 3u);  // after «é» (two bytes) and a space
}

// A walk from the start of the text for each element's offsets made parsing quadratic; the
// one walk that replaces it must find the same offsets.
TEST(SSMLProcessorTest, ByteRangesOfManyElementsAmongWideCharacters) {
  const std::string element = "<sub alias='a'>b</sub>";
  std::string text;
  std::vector<std::size_t> starts;
  for (int i = 0; i < 60; ++i) {
    // Four-byte and two-byte characters alternate unevenly, so counting characters instead of
    // bytes would drift. The first element starts at 5, the second at 30.
    text += i % 3 ? "\u00E9 " : "\U0001F600 ";
    starts.push_back(text.size());
    text += element;
  }
  const auto tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), starts.size());
  for (std::size_t k = 0; k < tags.size(); ++k) {
    // Tags run backwards and starts forwards, hence the mirrored index.
    EXPECT_EQ(tags[k].rangeStart, starts[starts.size() - 1 - k]);
    EXPECT_EQ(tags[k].rangeEnd, starts[starts.size() - 1 - k] + element.size());
  }
}

// Ill-formed bytes decode to one U+FFFD each, three bytes when encoded again: the ranges were
// counted on that re-encoding and ran past the end of the text.
TEST(SSMLProcessorTest, ByteRangesCountTheBytesAsWrittenAroundIllFormedUtf8) {
  const std::string element = "<sub alias='a'>b</sub>";
  // Covers a byte that can't occur in UTF-8, cut-off sequences of two, three and four bytes, an
  // encoded surrogate, lone continuation bytes and a five-byte form.
  for (const std::string& bad : {std::string("\xFF"), std::string("\xC3"), std::string("\xE2\x82"),
                                 std::string("\xED\xA0\x80"), std::string("\xF0\x9F\x98"), std::string("\x80\x80\x80"),
                                 std::string("\xF8\x88\x80\x80\x80")}) {
    const std::string text = bad + " " + element + bad + element + bad;
    const auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 2u);
    // For the single byte FF the first element starts at 2; it is 22 bytes long and followed by
    // one bad byte, so the second starts at 25.
    const std::size_t first = bad.size() + 1, second = first + element.size() + bad.size();
    EXPECT_EQ(tags[1].rangeStart, first);
    EXPECT_EQ(tags[1].rangeEnd, first + element.size());
    EXPECT_EQ(tags[0].rangeStart, second);
    EXPECT_EQ(tags[0].rangeEnd, second + element.size());
    for (const auto& tag : tags) {
      ASSERT_LE(tag.rangeEnd, text.size());
      // Cutting the range out of the original text must give the element exactly, which checks
      // start and end at once.
      EXPECT_EQ(text.substr(tag.rangeStart, tag.rangeEnd - tag.rangeStart), element);
    }
  }
}

TEST(SSMLProcessorTest, QuoteInsideAttributeEndsTheValue) {
  // The value stops at the second quote. The leftover c' neither joins it nor keeps the element
  // from being recognised.
  auto r = SSMLProcessor::process("<phoneme ph='aˈb'c'>x</phoneme>");
  EXPECT_EQ(r.text, "x");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  EXPECT_EQ(r.phoneticOverrides[0].raw, "aˈb");
}

TEST(SSMLProcessorTest, OverridesCountTheWordsOfTheOutput) {
  // Counting on the text while earlier elements were still unreplaced put this override on
  // word 6 ("sub alias 'x' y sub" counted as words) instead of word 2.
  auto r = SSMLProcessor::process("<sub alias='x'>y</sub> and <phoneme ph='p'>tomato</phoneme> and "
                                  "<phoneme ph='q'>potato</phoneme>");
  // The words count as x 0, and 1, tomato 2, and 3, potato 4.
  EXPECT_EQ(r.text, "x and tomato and potato");
  ASSERT_EQ(r.phoneticOverrides.size(), 2u);
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 2);
  EXPECT_EQ(r.phoneticOverrides[0].word, "tomato");
  EXPECT_EQ(r.phoneticOverrides[1].wordIndex, 4);
  EXPECT_EQ(r.phoneticOverrides[1].word, "potato");
}

TEST(SSMLProcessorTest, OverrideOfAnElementGluedToAWordLandsOnThatWord) {
  auto r = SSMLProcessor::process("one foo<phoneme ph='b'>bar</phoneme> two");
  // The joined «foobar» is a single word, number 1, although only its second half was marked.
  EXPECT_EQ(r.text, "one foobar two");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 1);
  auto spaced = SSMLProcessor::process("a <phoneme ph='b'>  bee </phoneme> c");
  ASSERT_EQ(spaced.phoneticOverrides.size(), 1u);
  EXPECT_EQ(spaced.phoneticOverrides[0].wordIndex, 1);
  // The outer spaces of the content are not part of the recorded word.
  EXPECT_EQ(spaced.phoneticOverrides[0].word, "bee");
}

TEST(SSMLProcessorTest, WordCharacterTests) {
  EXPECT_TRUE(isEmoji("❤️"));
  // Digits and # have the Unicode Emoji property, so a true result doesn't mean that the character
  // looks like a picture.
  EXPECT_TRUE(isEmoji("5"));
  EXPECT_TRUE(isEmoji("#"));
  EXPECT_FALSE(isEmoji("a"));
  EXPECT_FALSE(isEmoji(","));
  for (char32_t c : phoneticApostropheCharacters) EXPECT_TRUE(isPhoneticApostrophe(c));
  EXPECT_FALSE(isPhoneticApostrophe(U'"'));
}

}  // namespace
}  // namespace vornic
