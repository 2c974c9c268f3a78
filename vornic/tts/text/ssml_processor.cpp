/*
 * Finds flat phoneme, sub and say-as elements in a text and swaps each for the words to be spoken.
 * Both entry routes share parseTags, which runs one pattern per element kind over UTF-16 text and
 * sorts the finds last first. SSMLTagParser::parse only reports them, with offsets turned back
 * into UTF-8 bytes. text::processSsmlAnchored rewrites the text and, for a phoneme, leaves an
 * anchor character at the word and an override carrying the anchor's number.
 * SSMLProcessor::process then resolves the anchors, so that number becomes a word index; a caller
 * with further stages to run can resolve them later instead.
 */
#include "vornic/tts/text/ssml_processor.h"

#include <unicode/regex.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "vornic/tts/text/say_as_interpreter.h"
#include "vornic/tts/text/unicode_text.h"
#include "vornic/tts/text/word_positions.h"

namespace vornic {

using text::fromUtf8;
using text::toUtf8;

bool isPhoneticApostrophe(char32_t c) { return text::isPhoneticApostropheScalar(static_cast<UChar32>(c)); }

bool isEmoji(std::string_view character) {
  icu::UnicodeString s = fromUtf8(character);
  return text::isEmojiCluster(s, 0, s.length());
}

namespace {

// One element found in decoded text. The offsets span the whole element, opening and closing tag
// included, and count UTF-16 units; only SSMLTagParser::parse turns them into bytes.
struct Tag {
  SSMLParsedTag::TagType type;
  int32_t start = 0;  // UTF-16 offsets
  int32_t end = 0;
};

// Takes the first match only. A present but empty attribute gives an empty string, not nullopt, so
// an empty alias still makes a sub element, one replaced by nothing, while an element lacking its
// required attribute is not recognised at all.
std::optional<std::string> attribute(const icu::UnicodeString& attributes, const icu::RegexPattern& pattern) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(attributes, st));
  if (!m->find(st) || U_FAILURE(st)) return std::nullopt;
  return toUtf8(m->group(1, st));
}

const icu::RegexPattern& attributePattern(int which) {
  // Never destroyed, as every table and pattern here: a synthesis may use them while exit runs.
  static const auto& patterns = *new std::array<std::shared_ptr<const icu::RegexPattern>, 5>{
      text::compilePattern(u"\\bph\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE),
      text::compilePattern(u"\\balphabet\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE),
      text::compilePattern(u"\\balias\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE),
      text::compilePattern(u"\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE),
      text::compilePattern(u"\\bformat\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE),
  };
  return *patterns[static_cast<std::size_t>(which)];
}
// Indexes into the array in attributePattern, so both lists must keep one order: kInterpretAs is
// 3, the fourth pattern there.
enum { kPh, kAlphabet, kAlias, kInterpretAs, kFormat };

using TagBuilder = std::optional<SSMLParsedTag::TagType> (*)(const icu::UnicodeString& attributes,
                                                             const icu::UnicodeString& content);

// Offers each match to build, with group 1 as the attributes and group 2 as the content. When
// build returns nullopt, no Tag is made and the markup stays in the text.
void enumerateMatches(const icu::RegexPattern& pattern, const icu::UnicodeString& text, TagBuilder build,
                      std::vector<Tag>& out) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, st));
  while (m->find(st) && U_SUCCESS(st)) {
    // With a combining accent right after a closing tag, the final > and the accent are one
    // character, so the match is passed over and stays as written.
    int32_t start = m->start(st), end = m->end(st);
    // An element must start and end between characters, not inside one.
    if (!text::isGraphemeBoundary(text, start) || !text::isGraphemeBoundary(text, end)) continue;
    if (auto type = build(m->group(1, st), m->group(2, st))) out.push_back(Tag{std::move(*type), start, end});
  }
}

// The content groups stop at the next <, so an element whose content holds another element does
// not match; of such a nesting only the inner one can. Attribute text is capped at 1024
// characters, and an element with more is left as written.
std::vector<Tag> parseTags(const icu::UnicodeString& text) {
  static const auto& phonemePattern =
      *new auto(text::compilePattern(u"<phoneme\\s+([^>]{1,1024})>([^<]*)</phoneme>", UREGEX_CASE_INSENSITIVE));
  static const auto& subPattern =
      *new auto(text::compilePattern(u"<sub\\s+([^>]{1,1024})>([^<]*)</sub>", UREGEX_CASE_INSENSITIVE));
  static const auto& sayAsPattern =
      *new auto(text::compilePattern(u"<say-as\\s+([^>]{1,1024})>([^<]*)</say-as>", UREGEX_CASE_INSENSITIVE));
  std::vector<Tag> tags;
  enumerateMatches(*phonemePattern, text,
                   [](const icu::UnicodeString& a, const icu::UnicodeString& c) -> std::optional<SSMLParsedTag::TagType> {
                     auto ph = attribute(a, attributePattern(kPh));
                     if (!ph) return std::nullopt;
                     return SSMLParsedTag::Phoneme{attribute(a, attributePattern(kAlphabet)).value_or("ipa"), *ph,
                                                   toUtf8(c)};
                   },
                   tags);
  enumerateMatches(*subPattern, text,
                   [](const icu::UnicodeString& a, const icu::UnicodeString& c) -> std::optional<SSMLParsedTag::TagType> {
                     auto alias = attribute(a, attributePattern(kAlias));
                     if (!alias) return std::nullopt;
                     return SSMLParsedTag::Sub{*alias, toUtf8(c)};
                   },
                   tags);
  enumerateMatches(*sayAsPattern, text,
                   [](const icu::UnicodeString& a, const icu::UnicodeString& c) -> std::optional<SSMLParsedTag::TagType> {
                     auto kind = attribute(a, attributePattern(kInterpretAs));
                     if (!kind) return std::nullopt;
                     return SSMLParsedTag::SayAs{*kind, attribute(a, attributePattern(kFormat)), toUtf8(c)};
                   },
                   tags);
  // No two elements overlap: matches of one pattern cannot, and an element that began inside
  // another's attributes would share its first > and the closing tag after it, which names one
  // kind only. All starts are therefore distinct.
  std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.start > b.start; });
  return tags;
}

// A ph value cut into tokens: at spaces when it holds one, else one token.
std::vector<std::string> tokenizePhonemes(const std::string& ph) {
  icu::UnicodeString trimmed = text::trimSpacesAndTabs(fromUtf8(ph));
  if (trimmed.indexOf(u' ') < 0) return {toUtf8(trimmed)};
  std::vector<std::string> tokens;
  int32_t start = 0;
  while (true) {
    int32_t sp = trimmed.indexOf(u' ', start);
    int32_t end = sp < 0 ? trimmed.length() : sp;
    if (end > start) tokens.push_back(toUtf8(icu::UnicodeString(trimmed, start, end - start)));
    if (sp < 0) break;
    start = sp + 1;
  }
  return tokens;
}

std::vector<std::string> scalarsOf(const std::string& s) {
  icu::UnicodeString u = fromUtf8(s);
  std::vector<std::string> out;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    out.push_back(toUtf8(icu::UnicodeString(c)));
    i += U16_LENGTH(c);
  }
  return out;
}

// Byte offsets in the UTF-8 text of UTF-16 offsets of its decoded form, given in ascending
// order, in one walk over the text (a walk from the start for each would make a text of many
// elements quadratic). The bytes as written are counted: an ill-formed sequence decodes to one
// U+FFFD, three bytes when encoded again, whatever its own length.
std::vector<std::size_t> utf8Offsets(std::string_view text, const std::vector<int32_t>& ascending) {
  std::vector<std::size_t> out;
  out.reserve(ascending.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t b = 0;
  int32_t i = 0;
  // b and i keep their values from one offset to the next, which is why the offsets must ascend.
  // For é, 😀 and then a tag, the tag starts at unit 3 (1 + 2) and byte 6 (2 + 4).
  for (int32_t offset : ascending) {
    while (i < offset && b < length) {
      UChar32 c;
      U8_NEXT(bytes, b, length, c);
      i += c < 0 ? 1 : U16_LENGTH(c);
    }
    out.push_back(static_cast<std::size_t>(b));
  }
  return out;
}

}  // namespace

namespace SSMLTagParser {
std::vector<SSMLParsedTag> parse(std::string_view text) {
  icu::UnicodeString u = fromUtf8(text);
  std::vector<Tag> tags = parseTags(u);
  std::vector<int32_t> offsets;
  offsets.reserve(2 * tags.size());
  for (const Tag& tag : tags) {
    offsets.push_back(tag.start);
    offsets.push_back(tag.end);
  }
  // parseTags lists the last element first, while utf8Offsets needs ascending input. Two elements
  // side by side share an offset, the end of one being the start of the next, so duplicates go
  // too.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  const std::vector<std::size_t> bytes = utf8Offsets(text, offsets);
  auto byteOffset = [&](int32_t offset) {
    return bytes[static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), offset) - offsets.begin())];
  };
  std::vector<SSMLParsedTag> out;
  out.reserve(tags.size());
  for (Tag& tag : tags) out.push_back(SSMLParsedTag{std::move(tag.type), byteOffset(tag.start), byteOffset(tag.end)});
  return out;
}
}  // namespace SSMLTagParser

namespace text {

icu::UnicodeString processSsmlAnchored(const icu::UnicodeString& input, std::vector<TtsPhoneticOverride>& overrides,
                                       std::size_t& nextAnchor) {
  // Every element starts with <, so text without one is returned unchanged and nextAnchor stays
  // put.
  if (input.indexOf(u'<') < 0) return input;
  // Replacements are computed last element first (anchor ids follow that order) and
  // assembled front to back.
  std::vector<Tag> tags = parseTags(input);
  std::vector<icu::UnicodeString> replacements(tags.size());
  for (std::size_t k = 0; k < tags.size(); ++k) {
    const Tag& tag = tags[k];
    icu::UnicodeString& replacement = replacements[k];
    if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
      icu::UnicodeString content = fromUtf8(phoneme->content);
      // Past the anchor capacity the words are still spoken, but without the forced pronunciation:
      // neither anchor nor override is made.
      if (nextAnchor < anchorCapacity()) {
        replacement = withAnchorAtFirstWord(content, anchorFor(nextAnchor));
        // wordIndex holds the anchor's number for now; the caller swaps it for a word position
        // after resolving the anchors.
        overrides.push_back(TtsPhoneticOverride{static_cast<int>(nextAnchor), tokenizePhonemes(phoneme->ph),
                                                scalarsOf(phoneme->ph), phoneme->ph,
                                                toUtf8(trimSpacesAndTabs(content))});
        ++nextAnchor;
      } else {
        replacement = content;
      }
    } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
      replacement = fromUtf8(sub->alias);
    } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
      replacement = fromUtf8(SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format));
      // Content the interpreter reads as nothing («digits» of letters) is still speech.
      if (trimWhitespaceAndNewlines(replacement).isEmpty()) replacement = fromUtf8(sayAs->content);
    }
  }
  icu::UnicodeString out;
  int32_t last = 0;
  // Walks the tags backwards, which is front to back in the text. last is the end of the previous
  // element, so each append copies the plain text between two elements, and the one after the loop
  // copies the tail.
  for (std::size_t k = tags.size(); k-- > 0;) {
    out.append(input, last, tags[k].start - last);
    out.append(replacements[k]);
    last = tags[k].end;
  }
  out.append(input, last, input.length() - last);
  return out;
}

}  // namespace text

namespace SSMLProcessor {
SSMLProcessingResult process(std::string_view input) {
  // Returns the bytes exactly as given, with no decoding; text holding a < goes through UTF-16 and
  // loses any characters in the anchor range below.
  if (input.find('<') == std::string_view::npos) return SSMLProcessingResult{std::string(input), {}};
  std::vector<TtsPhoneticOverride> overrides;
  std::size_t anchors = 0;
  icu::UnicodeString anchored = text::processSsmlAnchored(text::stripAnchors(fromUtf8(input)), overrides, anchors);
  text::ResolvedText resolved = text::resolveAnchors(anchored, anchors);
  // Here the anchor number is traded for the word's position. The sort compares those positions,
  // so it has to follow this step; it is needed because the overrides arrive last element first.
  for (auto& o : overrides) o.wordIndex = resolved.wordIndexOfAnchor[static_cast<std::size_t>(o.wordIndex)];
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  return SSMLProcessingResult{toUtf8(resolved.text), std::move(overrides)};
}
}  // namespace SSMLProcessor

}  // namespace vornic
