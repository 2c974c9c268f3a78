#include "apps/quillo_ondrel/speech_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/quillo_ondrel/text_utils.h"
#include "vornic/core/character_sets.h"
#include "vornic/tts/text/spoken_word_count.h"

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

std::vector<std::string> partsForEngine(const std::string& sentence) {
  std::vector<std::string> parts;
  std::string_view rest(sentence);
  while (rest.size() > kMaxEngineTextBytes) {
    size_t cut = rest.substr(0, kMaxEngineTextBytes + 1).find_last_of(' ');
    if (cut == std::string_view::npos || cut == 0) {
      cut = kMaxEngineTextBytes;
      while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      // A run of continuation bytes longer than a part is no character: cut it anyway, so that
      // every part moves on.
      if (cut == 0) cut = kMaxEngineTextBytes;
    }
    parts.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  if (!rest.empty() || parts.empty()) parts.emplace_back(rest);
  return parts;
}

bool synthesizedWhole(const std::string& normalized, const std::vector<SentenceChunk>& sentences) {
  return sentences.size() == 1 && normalized.size() <= kMaxEngineTextBytes;
}

namespace {

size_t kokoroFrontEndWords(const std::string& text) { return TtsTextPreprocessor::spokenWordCount(text); }

// Whether an outside server's reading goes on with this character in the word before it:
// letters (with their marks), digits and apostrophes.
bool continuesOutsideWord(UChar32 c) {
  if (c < 0) return false;
  if (c == '\'' || c == 0x2019) return true;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
}

// A text's words as an outside server may read it out: a new word at anything that is not a
// letter, digit or apostrophe, and two more for each digit. Read up to `limit` bytes or until
// the count would pass `maxCount`: the count, and where the reading stopped.
struct OutsideReading {
  size_t words = 0;
  size_t end = 0;
};
OutsideReading outsideReading(std::string_view text, size_t maxCount = SIZE_MAX, size_t limit = SIZE_MAX) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int64_t>(text.size());
  OutsideReading read;
  bool inWord = false;
  for (int64_t i = 0; i < size && static_cast<size_t>(i) < limit;) {
    const int64_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (!continuesOutsideWord(c)) {
      inWord = false;
      continue;
    }
    const size_t more = (inWord ? 0 : 1) + (u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? 2 : 0);
    if (read.words + more > maxCount) {
      read.end = static_cast<size_t>(at);
      return read;
    }
    read.words += more;
    inWord = true;
  }
  read.end = std::min(text.size(), limit);
  return read;
}

// spokenWordCount, with the Kokoro front end's count of one engine text given.
template <typename CountText>
size_t spokenWords(const std::string& normalized, SpeechFrontEnd frontEnd, CountText&& kokoroWords) {
  // The texts synthesis hands the engine: the front end reads each on its own. Each counts one
  // word at least: a sentence of marks alone ("?", ". . .") is still spoken, a sound and its
  // pause, and a text of them must not run on for ever.
  const auto engineTextWords = [&](const std::string& text) { return std::max<size_t>(1, kokoroWords(text)); };
  const std::vector<SentenceChunk> sentences = splitSentences(normalized, [] { return 0; });
  size_t words = 0;
  if (synthesizedWhole(normalized, sentences)) {
    words = engineTextWords(normalized);
  } else {
    for (const SentenceChunk& sentence : sentences) {
      for (const std::string& part : partsForEngine(sentence.chunk)) words += engineTextWords(part);
    }
  }
  if (frontEnd == SpeechFrontEnd::outsideServerFirst) words = std::max(words, outsideReading(normalized).words);
  return words;
}

// Byte offsets of the ends of the words (runs between Unicode white space) that end within the
// first `limit` bytes.
std::vector<size_t> wordEndsWithin(std::string_view text, size_t limit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int64_t>(text.size());
  std::vector<size_t> ends;
  bool inWord = false;
  int64_t i = 0;
  while (i < size && static_cast<size_t>(i) <= limit) {
    const int64_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (c >= 0 && CharacterSets::contains(CharacterSets::Set::unicodeWhiteSpace, static_cast<char32_t>(c))) {
      if (inWord) ends.push_back(static_cast<size_t>(at));
      inWord = false;
    } else {
      inWord = true;
    }
  }
  if (i == size && inWord && text.size() <= limit) ends.push_back(text.size());
  return ends;
}

// Byte offsets of the ends of the user-perceived characters that end within the first `limit`
// bytes. Whether a boundary lies at an offset depends on the characters up to the one starting
// there, so the text is read only to the end of that one.
std::vector<size_t> characterEndsWithin(std::string_view text, size_t limit) {
  size_t window = std::min(text.size(), limit + 1);
  while (window < text.size() && (static_cast<unsigned char>(text[window]) & 0xC0) == 0x80) ++window;
  std::vector<size_t> ends = characterEnds(text.substr(0, window));
  // The window's own end is no boundary unless the text ends there.
  while (!ends.empty() && (ends.back() > limit || (ends.back() == window && window < text.size()))) ends.pop_back();
  return ends;
}

// Where a text's words as an outside server may read them pass maxWords, or else where its first
// maxBytes bytes end: the Kokoro engine seldom says more words than that, so the search below
// aims there first.
size_t firstAim(std::string_view text, size_t maxWords, size_t maxBytes) {
  return outsideReading(text, maxWords, maxBytes).end;
}

// One check of a beginning of the text against the bound: whether it fits, and how full it is
// (the largest of its measures over their bounds; above 1 when it does not fit).
struct CutCheck {
  bool fits = false;
  double fullness = 0;
};

// The longest of the cuts (in order) that fits; 0 when none does. The first check is of the last
// cut at or before `aim` bytes; each of the next few aims where the bound would fall were what is
// spoken to grow in proportion to the text (a check of a long beginning can cost milliseconds in
// the front end), and the rest halve what is left. Every check narrows the range, so the search
// ends after a few aims and at most the halvings of a binary search, and where fitting is
// monotone (as it is for sentence ends: speaking a longer beginning ending a sentence never
// speaks less) it finds the longest that fits; for words and characters it still returns a cut
// that fits.
template <typename Check>
size_t longestFitting(const std::vector<size_t>& cuts, size_t aim, Check&& check) {
  constexpr int kAims = 4;
  const auto lastAtOrBefore = [&](double bytes) -> size_t {
    const auto after = std::upper_bound(cuts.begin(), cuts.end(), bytes,
                                        [](double b, size_t cut) { return b < static_cast<double>(cut); });
    return after == cuts.begin() ? 0 : static_cast<size_t>(after - cuts.begin()) - 1;
  };
  size_t fitting = 0;
  size_t low = 0;             // the cuts before it are no longer than one found to fit
  size_t high = cuts.size();  // it and the cuts after it do not fit
  size_t next = lastAtOrBefore(static_cast<double>(aim));
  for (int checks = 0; low < high; ++checks) {
    const size_t at = checks < kAims ? std::clamp(next, low, high - 1) : low + (high - low) / 2;
    const CutCheck result = check(cuts[at]);
    if (result.fits) {
      fitting = cuts[at];
      low = at + 1;
    } else {
      high = at;
    }
    next = result.fullness > 0 ? lastAtOrBefore(static_cast<double>(cuts[at]) / result.fullness) : cuts.size();
    if (result.fits) next = std::max(next, at + 1);
    if (!result.fits && next >= at) next = at == 0 ? 0 : at - 1;
  }
  return fitting;
}

}  // namespace

size_t spokenWordCount(const std::string& normalized, SpeechFrontEnd frontEnd) {
  return spokenWords(normalized, frontEnd, kokoroFrontEndWords);
}

std::string cutAtSentenceEnd(const std::string& text, size_t maxWords, size_t maxBytes, SpeechFrontEnd frontEnd) {
  // The checks below may meet the same sentences again: the front end reads each once.
  std::unordered_map<std::string, size_t> kokoroWordsOf;
  const auto kokoroWords = [&](const std::string& piece) {
    if (const auto known = kokoroWordsOf.find(piece); known != kokoroWordsOf.end()) return known->second;
    const size_t words = kokoroFrontEndWords(piece);
    kokoroWordsOf.emplace(piece, words);
    return words;
  };
  // The text itself is returned and logged as well as spoken, so it is bounded too. No cut lies
  // past maxBytes: a huge text costs at most one pass (to its first sentence end), and every
  // check a short one.
  const auto check = [&](size_t length) -> CutCheck {
    if (length > maxBytes) return {false, static_cast<double>(length) / static_cast<double>(maxBytes)};
    const std::string spoken = normalizeForSpeech(text.substr(0, length));
    const double bytesFull = static_cast<double>(std::max(length, spoken.size())) / static_cast<double>(maxBytes);
    if (spoken.size() > maxBytes) return {false, bytesFull};
    const size_t words = spokenWords(spoken, frontEnd, kokoroWords);
    return {words <= maxWords, std::max(bytesFull, static_cast<double>(words) / static_cast<double>(maxWords))};
  };
  if (check(text.size()).fits) return text;

  const std::string_view view(text);
  const size_t aim = firstAim(view, maxWords, maxBytes);
  std::vector<size_t> sentenceEnds;
  forEachSentence(view, [&](size_t, size_t end) {
    if (end > maxBytes) return false;
    sentenceEnds.push_back(end);
    return true;
  });
  size_t cut = longestFitting(sentenceEnds, aim, check);
  // Not one whole sentence fits: the words that do, or else the characters.
  if (cut == 0) cut = longestFitting(wordEndsWithin(view, maxBytes), aim, check);
  if (cut == 0) cut = longestFitting(characterEndsWithin(view, maxBytes), aim, check);
  return text.substr(0, cut);
}

}  // namespace vornic::quillo
