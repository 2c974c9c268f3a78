#include "apps/quillo_ondrel/speech_text.h"

#include <random>
#include <string_view>
#include <utility>

#include "apps/quillo_ondrel/text_utils.h"

namespace vornic::quillo {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

const std::pair<const char*, const char*> kUnitRules[] = {
    {"(\\d+)\\s*ms\\b", "$1 milliseconds"}, {"(\\d+)\\s*s\\b", "$1 seconds"},
    {"(\\d+)\\s*Hz\\b", "$1 hertz"},        {"(\\d+)\\s*kHz\\b", "$1 kilohertz"},
    {"(\\d+)\\s*MB\\b", "$1 megabytes"},    {"(\\d+)\\s*GB\\b", "$1 gigabytes"},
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

// A point between two digits belongs to a number, not to the end of a sentence.
constexpr const char* kSentencePattern =
    "(?:[^.!?\u2026]|(?<=\\d)\\.(?=\\d))+[.!?\u2026]+";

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
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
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
  for (const auto& [pattern, replacement] : kUnitRules) text = regexReplaceAll(pattern, text, replacement);
  for (const auto& [acronym, spoken] : kAcronyms) {
    text = regexReplaceAll(std::string("(?<![A-Za-z])") + acronym + "(?![A-Za-z])", text, spoken);
  }
  for (const auto& [find, with] : kSymbols) text = replacingAll(std::move(text), find, with);
  text = regexReplaceAll("\\s+", text, " ");
  return trimWhitespace(text);
}

int randomPauseJitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(-30, 50)(generator);
}

std::vector<SentenceChunk> splitSentences(const std::string& input, const JitterSource& jitter) {
  const std::string text = replacingAll(input, "...", kEllipsis);
  std::vector<SentenceChunk> chunks;
  size_t lastEnd = 0;
  for (const auto& [begin, end] : regexMatchRanges(kSentencePattern, text)) {
    lastEnd = end;
    std::string sentence = trimBlanksAndTabs(std::string_view(text).substr(begin, end - begin));
    if (sentence.empty()) continue;
    const int pause = basePauseMs(sentence) + jitter();
    chunks.push_back({std::move(sentence), pause});
  }
  std::string tail = trimBlanksAndTabs(std::string_view(text).substr(lastEnd));
  if (!tail.empty()) chunks.push_back({std::move(tail), 180});
  if (chunks.empty()) chunks.push_back({text, 200});
  return chunks;
}

}  // namespace vornic::quillo
