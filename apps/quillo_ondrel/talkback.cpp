#include "apps/quillo_ondrel/talkback.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/quillo_ondrel/service_log.h"
#include "apps/quillo_ondrel/speech_text.h"
#include "apps/quillo_ondrel/text_utils.h"

namespace vornic::quillo {

const std::string TALKBACK_PROMPT =
    "Paraphrase the message into 1 or 2 short spoken sentences. Maximum 40 words.\n"
    "\n"
    "Rules:\n"
    "- Preserve verb tense. Imperative stays imperative.\n"
    "- Keep any question at the end.\n"
    "- Do NOT add greetings, reactions, or any sentence not implied by the input.\n"
    "- Use natural spoken English with contractions.\n"
    "- When the message is a response to a user request, you MAY open with \"okay,\" or \"so,\" or \"right,\". "
    "Never \"hey\".\n"
    "- Prefer \"we\" or \"that\" over re-naming a thing just mentioned (assume the user remembers).\n"
    "\n"
    "Message:\n"
    "{RAW}\n"
    "\n"
    "Paraphrase:";

namespace {

constexpr size_t kMaxWordsWithoutModel = 14;
constexpr size_t kShortOutputWords = 5;

const std::pair<const char*, const char*> kPatternSteps[] = {
    {"```[\\s\\S]*?```", " "},
    {"`[^`]+`", " "},
    {"\\|.*\\|", " "},
    {"(?m)^[#*\\-]+\\s*", ""},
    {"\\b\\d+\\.\\d+\\.\\d+\\.\\d+(:\\d+)?\\b", " "},
    {nullptr, nullptr},  // file and host names: removeFileAndHostNames
    {"\\bv?\\d+\\.\\d+(\\.\\d+)?(-\\w+)?\\b", " "},
    {"(?i)\\bqwen[\\w\\-:.]+", "that model"},
    {"(?i)\\bp\\d{2,3}\\b", ""},
    {"(?i)\\bmedian\\b", ""},
};

const std::pair<const char*, const char*> kTidySteps[] = {
    {"[:,;\\-\u2014]\\s*[.,:;]+", "."},
    {"(?<!\\s)\\s++([,.;:!?])", "$1"},  // from the start of a blank run only
    {"\\s+", " "},
};

// Three or more timings read as a list of numbers: only the first is kept.
std::string droppingRepeatedTimings(std::string text) {
  const auto matches = regexMatchRanges("\\b\\d++\\s*+ms\\b", text);
  if (matches.size() < 3) return text;
  for (auto it = matches.rbegin(); it != matches.rend() - 1; ++it) text.erase(it->first, it->second - it->first);
  return text;
}

// What the regular-expression engine calls a word character (\w) and a digit (\d), and the
// characters its word boundary (\b) looks through: grapheme extenders and format characters.
bool isWordCharacter(UChar32 c) {
  static const icu::UnicodeSet* const words = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* set = new icu::UnicodeSet(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200c\\u200d]", status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU word set unavailable");
    set->freeze();
    return set;
  }();
  return words->contains(c);
}
bool isDigitCharacter(UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }
bool isLookedThrough(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR;
}

// Walks a UTF-8 text by characters; a byte that starts no valid character counts as U+FFFD.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text) : text_(text) {}
  size_t size() const { return text_.size(); }
  // The character at `at` (a character boundary below size()), and where the next one begins.
  UChar32 at(size_t at, size_t* next = nullptr) const {
    int64_t i = static_cast<int64_t>(at);
    UChar32 c;
    U8_NEXT(bytes(), i, static_cast<int64_t>(text_.size()), c);
    if (next) *next = static_cast<size_t>(i);
    return c < 0 ? 0xFFFD : c;
  }
  // The character that ends at `at` (above 0), and where it begins.
  UChar32 before(size_t at, size_t* begin) const {
    size_t from = at - 1;
    for (int n = 0; n < 3 && from > 0 && (bytes()[from] & 0xC0) == 0x80; ++n) --from;
    size_t next;
    UChar32 c = this->at(from, &next);
    if (next != at) {
      from = at - 1;
      c = 0xFFFD;
    }
    *begin = from;
    return c;
  }
  // Whether the last character before `at` that is not looked through is a word character.
  bool wordBefore(size_t at) const {
    while (at > 0) {
      const UChar32 c = before(at, &at);
      if (!isLookedThrough(c)) return isWordCharacter(c);
    }
    return false;
  }
  // \b at `at`, given what wordBefore(at) is: never before a character looked through.
  bool boundaryAt(size_t at, bool wordBeforeIt) const {
    bool word = false;
    if (at < text_.size()) {
      const UChar32 c = this->at(at);
      if (isLookedThrough(c)) return false;
      word = isWordCharacter(c);
    }
    return word != wordBeforeIt;
  }

 private:
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(text_.data()); }
  std::string_view text_;
};

// The end of "\.\w{2,4}(:\d+)?\b" matched at `at`, tried in the engine's order (most word
// characters first; with the port before without, longest port first); npos when it fails.
size_t nameTailEnd(const Utf8Text& text, size_t at) {
  if (at >= text.size() || text.at(at) != '.') return std::string::npos;
  size_t ends[5] = {};  // ends[k]: after k word characters
  size_t count = 0;
  ends[0] = at + 1;
  while (count < 4 && ends[count] < text.size()) {
    size_t next;
    if (!isWordCharacter(text.at(ends[count], &next))) break;
    ends[++count] = next;
  }
  for (size_t k = count; k >= 2; --k) {
    size_t end = ends[k];
    if (end < text.size() && text.at(end) == ':') {
      std::vector<size_t> digitEnds;
      for (size_t i = end + 1, next; i < text.size() && isDigitCharacter(text.at(i, &next)); i = next) {
        digitEnds.push_back(next);
      }
      for (auto it = digitEnds.rbegin(); it != digitEnds.rend(); ++it) {
        if (text.boundaryAt(*it, text.wordBefore(*it))) return *it;
      }
    }
    if (text.boundaryAt(end, text.wordBefore(end))) return end;
  }
  return std::string::npos;
}

}  // namespace

std::string removeFileAndHostNames(std::string_view input) {
  // The rule "\b[\w\-]+\.\w{2,4}(:\d+)?\b" as the engine applies it, without trying it again
  // from every boundary inside a long run, which is quadratic. "[\w\-]+" can only end where its
  // run ends ("." is not in it), so every start inside one run reaches the same run end and the
  // same tail after it: when the tail fails there, it fails for the whole run.
  const Utf8Text text(input);
  std::string out;
  size_t copied = 0;
  bool wordBefore = false;  // kept as the walk goes: as text.wordBefore(at)
  size_t at = 0;
  const auto walkTo = [&](size_t to) {
    while (at < to) {
      const UChar32 c = text.at(at, &at);
      if (!isLookedThrough(c)) wordBefore = isWordCharacter(c);
    }
  };
  while (at < text.size()) {
    size_t next;
    const UChar32 c = text.at(at, &next);
    if ((c == '-' || isWordCharacter(c)) && text.boundaryAt(at, wordBefore)) {
      size_t runEnd = next;
      while (runEnd < text.size()) {
        size_t after;
        const UChar32 d = text.at(runEnd, &after);
        if (d != '-' && !isWordCharacter(d)) break;
        runEnd = after;
      }
      const size_t end = nameTailEnd(text, runEnd);
      if (end != std::string::npos) {
        out.append(input.substr(copied, at - copied));
        out += ' ';
        copied = end;
        walkTo(end);
      } else {
        walkTo(runEnd);
      }
      continue;
    }
    walkTo(next);
  }
  out.append(input.substr(copied));
  return out;
}

std::string preprocessForTalkback(const std::string& input) {
  std::string text = input;
  for (const auto& [pattern, replacement] : kPatternSteps) {
    if (pattern == nullptr) {
      text = removeFileAndHostNames(text);
      continue;
    }
    // The code and table steps cannot match without their mark: a pass over the text saved.
    const std::string_view step(pattern);
    const char* mark = step.starts_with("```") ? "```" : step.starts_with("`") ? "`" : step.starts_with("\\|") ? "|" : "";
    if (*mark && text.find(mark) == std::string::npos) continue;
    text = regexReplaceAll(pattern, text, replacement);
  }
  text = droppingRepeatedTimings(std::move(text));
  for (const auto& [pattern, replacement] : kTidySteps) text = regexReplaceAll(pattern, text, replacement);
  return trimWhitespace(text);
}

std::string padShortOutput(const std::string& text) {
  if (wordCount(text) >= kShortOutputWords) return text;
  const std::string key = lowercased(trimWhitespace(text));
  if (key == "done.") return "That part is done.";
  if (key == "shipped.") return "That change is in.";
  if (key == "fixed.") return "That bug is fixed.";
  if (key == "ok.") return "Got it.";
  return text + " Ready when you are.";
}

std::string buildTalkbackRequestBody(const std::string& model, const std::string& preprocessed) {
  nlohmann::json body = {
      {"model", model},
      {"prompt", replacingPlaceholder(TALKBACK_PROMPT, "{RAW}", preprocessed)},
      {"stream", false},
      {"keep_alive", -1},
      {"options", {{"temperature", 0.2}, {"num_predict", 200.0}, {"top_k", 10.0}, {"num_ctx", 4096.0}}},
  };
  return body.dump();  // throws on text that is not UTF-8
}

void SpokenLimit::validate() const {
  if (words < 1) throw std::invalid_argument("SpokenLimit.words must be at least 1");
  if (bytes < 1) throw std::invalid_argument("SpokenLimit.bytes must be at least 1");
}

std::string SpokenLimit::describe() const {
  return "words=" + std::to_string(words) + " bytes=" + std::to_string(bytes) +
         (frontEnd == SpeechFrontEnd::kokoro ? " front_end=kokoro" : " front_end=outside_server_first");
}

Talkback::Talkback(std::string model, std::string url, LanguageModelPost post, SpokenLimit limit)
    : model_(std::move(model)), url_(std::move(url)), post_(std::move(post)), limit_(limit) {
  limit_.validate();
}

std::string Talkback::talkbackSummary(const std::string& answer) const {
  const std::string trimmed = trimWhitespace(answer);
  if (trimmed.empty()) return {};
  std::string preprocessed;
  try {
    preprocessed = preprocessForTalkback(trimmed);
  } catch (const std::exception&) {
    preprocessed = trimmed;
  }
  // The bound is measured on what is spoken, the short-output phrase included.
  const auto spoken = [this](const std::string& text) {
    return cutAtSentenceEnd(padShortOutput(text), limit_.words, limit_.bytes, limit_.frontEnd);
  };
  if (wordCount(preprocessed) <= kMaxWordsWithoutModel) return spoken(preprocessed);

  std::string replyBody;
  try {
    replyBody = post_(url_, buildTalkbackRequestBody(model_, preprocessed));
  } catch (const std::exception& e) {
    LOG(std::string("talkback err: ") + e.what());
    return spoken(preprocessed);
  } catch (...) {
    LOG("talkback err: unknown error");
    return spoken(preprocessed);
  }
  if (auto response = parseGenerateReply(replyBody)) return spoken(trimWhitespace(*response));
  return spoken(preprocessed);
}

}  // namespace vornic::quillo
