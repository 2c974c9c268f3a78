#include "apps/quillo_ondrel/talkback.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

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
    // \b[\w\-]+\.\w{2,4}(:\d+)?\b tried from every boundary of a long hyphenated run is
    // quadratic. A name may only begin at the first letter of a run (hyphens before it kept
    // through "$1") or right where the last name ended; every later start in a run reaches the
    // same point as the first and fails the same way.
    {"(?<![\\w\\-])(-*+)(?=\\w)[\\w\\-]++\\.\\w{2,4}(?::\\d++)?\\b|\\G\\b[\\w\\-]++\\.\\w{2,4}(?::\\d++)?\\b", "$1 "},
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

}  // namespace

std::string preprocessForTalkback(const std::string& input) {
  std::string text = input;
  for (const auto& [pattern, replacement] : kPatternSteps) {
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
  if (blankSeparatedPieceCount(text) >= kShortOutputWords) return text;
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
  return "words=" + std::to_string(words) + " bytes=" + std::to_string(bytes);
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
  const auto spoken = [this](const std::string& text) {
    return padShortOutput(cutAtSentenceEnd(text, limit_.words, limit_.bytes));
  };
  if (blankSeparatedPieceCount(preprocessed) <= kMaxWordsWithoutModel) return spoken(preprocessed);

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
