#include "apps/quillo_ondrel/speech_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/quillo_ondrel/text_utils.h"
#include "vornic/core/character_sets.h"

namespace vornic::quillo {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// "(\d+)\s*ms\b" and so on, made linear: a match may only begin at the first digit of a run and
// never gives digits or blanks back. Neither changes what matches: a later start in the same
// run, or a shorter run, meets the same letters after it.
const std::pair<const char*, const char*> kUnitRules[] = {
    {"(?<!\\d)(\\d++)\\s*+ms\\b", "$1 milliseconds"}, {"(?<!\\d)(\\d++)\\s*+s\\b", "$1 seconds"},
    {"(?<!\\d)(\\d++)\\s*+Hz\\b", "$1 hertz"},        {"(?<!\\d)(\\d++)\\s*+kHz\\b", "$1 kilohertz"},
    {"(?<!\\d)(\\d++)\\s*+MB\\b", "$1 megabytes"},    {"(?<!\\d)(\\d++)\\s*+GB\\b", "$1 gigabytes"},
};

// Acronyms are plain letters, so none needs escaping in the pattern.
const std::pair<const char*, const char*> kAcronyms[] = {
    {"HUD", "heads up display"}, {"STT", "speech to text"}, {"TTS", "voice synthesis"},
    {"Fn", "function key"},      {"AX", "accessibility"},   {"CC", "Claude"},
    {"WAV", "audio"},            {"UI", "interface"},       {"API", "A P I"},
    {"JSON", "jason"},           {"URL", "U R L"},          {"HTTP", "H T T P"},
    {"CLI", "command line"},     {"IPC", "inter process"},  {"OS", "operating system"},
};

const std::pair<std::string_view, std::string_view> kSymbols[] = {
    {"&", " and "}, {"%", " percent "}, {"\u2192", " to "}, {"\u2014", ", "}, {"\u2013", ", "},
};

std::string replacingAll(std::string text, std::string_view find, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + find.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string trimBlanksAndTabs(std::string_view text) {
  return CharacterSets::trim(text, CharacterSets::Set::blankOrTab);
}

bool isDecimalDigitBefore(std::string_view text, size_t at) {
  if (at == 0) return false;
  // A character is at most 4 bytes: look back within them only.
  const std::string_view before = text.substr(at >= 4 ? at - 4 : 0, at >= 4 ? 4 : at);
  int32_t i = static_cast<int32_t>(before.size());
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(before.data()), 0, i, c);
  return c >= 0 && u_isdigit(c);
}

bool isDecimalDigitAt(std::string_view text, size_t at) {
  if (at >= text.size()) return false;
  int64_t i = static_cast<int64_t>(at);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int64_t>(text.size()), c);
  return c >= 0 && u_isdigit(c);
}

// Bytes of the sentence mark at `at` (". ! ?" or an ellipsis), 0 for any other character. A
// point between two digits belongs to a number, not to the end of a sentence.
size_t sentenceMarkBytesAt(std::string_view text, size_t at) {
  switch (text[at]) {
    case '!':
    case '?':
      return 1;
    case '.':
      return isDecimalDigitBefore(text, at) && isDecimalDigitAt(text, at + 1) ? 0 : 1;
    case '\xE2':
      return text.compare(at, kEllipsis.size(), kEllipsis) == 0 ? kEllipsis.size() : 0;
    default:
      return 0;
  }
}

// Every run of white space ("\s+": characters with the Unicode White_Space property, line breaks
// included) becomes one blank, in one pass.
std::string collapsingWhiteSpace(std::string_view text) {
  return CharacterSets::collapseRuns(text, CharacterSets::Set::unicodeWhiteSpace);
}

int basePauseMs(const std::string& sentence) {
  if (sentence.size() >= kEllipsis.size() &&
      std::string_view(sentence).substr(sentence.size() - kEllipsis.size()) == kEllipsis) {
    return 520;
  }
  switch (sentence.back()) {
    case '?':
      return 420;
    case '!':
      return 320;
    default:
      return 260;
  }
}

}  // namespace

std::string normalizeForSpeech(const std::string& input) {
  std::string text = input;
  // A rule that cannot match is not run: each run is a pass over the whole text.
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x80 || std::isdigit(c); })) {
    for (const auto& [pattern, replacement] : kUnitRules) text = regexReplaceAll(pattern, text, replacement);
  }
  for (const auto& [acronym, spoken] : kAcronyms) {
    if (text.find(acronym) == std::string::npos) continue;
    text = regexReplaceAll(std::string("(?<![A-Za-z])") + acronym + "(?![A-Za-z])", text, spoken);
  }
  for (const auto& [find, with] : kSymbols) text = replacingAll(std::move(text), find, with);
  text = collapsingWhiteSpace(text);
  return trimWhitespace(text);
}

int randomPauseJitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(-30, 50)(generator);
}

namespace {

// Calls fn(begin, end) for every sentence, in order, until it returns false. A sentence is a run
// of other characters followed by a run of marks; marks before any other character belong to no
// sentence. One pass, whatever the text.
template <typename Fn>
void forEachSentence(std::string_view text, Fn&& fn) {
  size_t begin = std::string::npos;
  for (size_t at = 0; at < text.size();) {
    const size_t markBytes = sentenceMarkBytesAt(text, at);
    if (markBytes == 0) {
      if (begin == std::string::npos) begin = at;
      ++at;
      continue;
    }
    at += markBytes;
    if (begin == std::string::npos) continue;
    while (at < text.size()) {
      const size_t more = sentenceMarkBytesAt(text, at);
      if (more == 0) break;
      at += more;
    }
    if (!fn(begin, at)) return;
    begin = std::string::npos;
  }
}

}  // namespace

std::vector<SentenceChunk> splitSentences(const std::string& input, const JitterSource& jitter) {
  const std::string text = replacingAll(input, "...", kEllipsis);
  const std::string_view view(text);
  std::vector<SentenceChunk> chunks;
  size_t lastEnd = 0;
  forEachSentence(view, [&](size_t begin, size_t end) {
    lastEnd = end;
    std::string sentence = trimBlanksAndTabs(view.substr(begin, end - begin));
    if (!sentence.empty()) {
      const int pause = basePauseMs(sentence) + jitter();
      chunks.push_back({std::move(sentence), pause});
    }
    return true;
  });
  std::string tail = trimBlanksAndTabs(view.substr(lastEnd));
  if (!tail.empty()) chunks.push_back({std::move(tail), 180});
  if (chunks.empty()) chunks.push_back({text, 200});
  return chunks;
}

std::string cutAtSentenceEnd(const std::string& text, size_t maxWords, size_t maxBytes) {
  const auto fits = [&](size_t length) {
    const std::string spoken = normalizeForSpeech(text.substr(0, length));
    return spoken.size() <= maxBytes && wordCount(spoken) <= maxWords;
  };
  // Speaking never joins two words, and takes at most three bytes of other text (a dash) down to
  // one: a beginning that fits holds at most maxWords words and 3 * maxBytes bytes that are not
  // white space. Cuts are only tried within that reach, so a huge text costs one pass.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int64_t>(text.size());
  std::vector<size_t> wordEnds;
  size_t reach = text.size();
  size_t words = 0;
  size_t otherBytes = 0;
  bool inWord = false;
  for (int64_t i = 0; i < size;) {
    const int64_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (c >= 0 && CharacterSets::contains(CharacterSets::Set::unicodeWhiteSpace, static_cast<char32_t>(c))) {
      if (inWord) wordEnds.push_back(static_cast<size_t>(at));
      inWord = false;
      continue;
    }
    if (!inWord && ++words > maxWords) {
      reach = static_cast<size_t>(at);
      break;
    }
    inWord = true;
    otherBytes += static_cast<size_t>(i - at);
    if ((otherBytes + 2) / 3 > maxBytes) {
      reach = static_cast<size_t>(at);
      inWord = false;
      break;
    }
  }
  if (inWord) wordEnds.push_back(text.size());
  if (reach == text.size() && fits(text.size())) return text;

  // The longest of the cuts (in order) that fits; 0 when none does. Speaking a longer beginning
  // ending a sentence never speaks less, so the search holds for sentence ends; for words and
  // characters it still returns a cut that fits.
  const auto longestFitting = [&](const std::vector<size_t>& cuts) -> size_t {
    size_t fitting = 0;
    size_t low = 0;
    size_t high = cuts.size();
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (fits(cuts[mid])) {
        fitting = cuts[mid];
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return fitting;
  };
  const std::string_view view(text);
  std::vector<size_t> sentenceEnds;
  forEachSentence(view, [&](size_t, size_t end) {
    if (end > reach) return false;
    sentenceEnds.push_back(end);
    return true;
  });
  size_t cut = longestFitting(sentenceEnds);
  // Not one whole sentence fits: the words that do, or else the characters.
  if (cut == 0) cut = longestFitting(wordEnds);
  if (cut == 0) cut = longestFitting(characterEnds(view.substr(0, reach)));
  return text.substr(0, cut);
}

}  // namespace vornic::quillo
