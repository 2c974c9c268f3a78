/*
 * Tidies recognised speech, asking a local language model only when the text is long enough.
 * DictationCleaner::cleanup trims, takes the short path or the model path, and falls back to the
 * trimmed raw text when encoding, posting or parsing goes wrong. The submit-word functions at the
 * end work apart from it: the caller tests the raw text, then the cleaned text, and puts back a
 * lost "over".
 */
#include "apps/quillo_ondrel/cleanup.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "apps/quillo_ondrel/service_log.h"
#include "apps/quillo_ondrel/text_utils.h"

namespace vornic::quillo {

// The {RAW} marker must stay spelled as buildCleanupRequestBody passes it, or the dictation never
// reaches the model.
const std::string CLEANUP_PROMPT =
    "Clean the dictation. Keep the user's exact words and meaning.\n"
    "\n"
    "Rules:\n"
    "- Fix punctuation and capitalization.\n"
    "- Remove filler: \"uh\", \"um\", \"like\", \"you know\", stutters, false starts.\n"
    "- CRITICAL: if the raw ends with the word \"over\" (a voice-submit command),\n"
    "  preserve it exactly at the end \u2014 do NOT drop it, do NOT rephrase it.\n"
    "  Example: \"Send the email over.\" \u2192 \"Send the email over.\" (keep \"over\").\n"
    "- If user dictates a list (\"one X two Y three Z\" OR \"first X second Y\"), output as markdown:\n"
    "    1. X\n"
    "    2. Y\n"
    "    3. Z\n"
    "  Each item on its own line.\n"
    "- Do NOT add greetings, explanations, quotes, or \"Cleaned:\".\n"
    "- Output the cleaned sentence(s) only.\n"
    "\n"
    "Raw:\n"
    "{RAW}\n"
    "\n"
    "Cleaned:";

namespace {

// Compares the last byte only, so the marks must be ASCII; the tail of a multi-byte UTF-8
// character never matches one.
bool endsWithAny(const std::string& text, std::string_view marks) {
  return !text.empty() && marks.find(text.back()) != std::string_view::npos;
}

}  // namespace

std::string buildCleanupRequestBody(const std::string& model, const std::string& trimmedRaw) {
  // With stream off the reply is one JSON object, which parseGenerateReply can parse whole.
  nlohmann::json body = {
      {"model", model},
      {"prompt", replacingPlaceholder(CLEANUP_PROMPT, "{RAW}", trimmedRaw)},
      {"stream", false},
      {"keep_alive", -1},
      {"options", {{"temperature", 0.0}, {"num_predict", 256.0}, {"top_k", 10.0}, {"num_ctx", 1024.0}}},
  };
  return body.dump();  // throws on text that is not UTF-8
}

bool needsLanguageModel(const std::string& trimmedRaw) {
  // Both limits must be passed: "send the email over" has 4 words but exactly 19 characters, so it
  // stays on the short path.
  return blankSeparatedPieceCount(trimmedRaw) > 3 && characterCount(trimmedRaw) > 19;
}

std::string finishShortText(const std::string& trimmedRaw) {
  std::string text = capitalizingFirstLowercaseLetter(trimmedRaw);
  if (!endsWithAny(text, ".!?,:")) text += '.';
  return text;
}

std::optional<std::string> parseGenerateReply(const std::string& body) {
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Broken JSON comes back as a discarded value, which is not an object, so it ends here too.
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("response");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string stripReplyPrefixes(const std::string& response) {
  std::string text = trimWhitespace(response);
  // "Cleaned: Output: hi" becomes "hi", but "Output: Cleaned: hi" keeps "Cleaned: hi", since that
  // prefix was tested before.
  for (std::string_view prefix : {"Cleaned:", "cleaned:", "Output:"}) {
    if (text.rfind(prefix, 0) == 0) text = trimWhitespace(std::string_view(text).substr(prefix.size()));
  }
  return text;
}

DictationCleaner::DictationCleaner(std::string model, bool enabled, std::string url, LanguageModelPost post)
    : model_(std::move(model)), enabled_(enabled), url_(std::move(url)), post_(std::move(post)) {}

std::string DictationCleaner::cleanup(const std::string& raw) const {
  const std::string trimmed = trimWhitespace(raw);
  if (!enabled_ || trimmed.empty()) return trimmed;

  if (!needsLanguageModel(trimmed)) {
    std::string finished = finishShortText(trimmed);
    LOG("cleanup gated (short): " + finished);
    return finished;
  }

  std::string body;
  try {
    body = buildCleanupRequestBody(model_, trimmed);
  } catch (const std::exception&) {
    return trimmed;
  }

  std::string replyBody;
  try {
    replyBody = post_(url_, body);
  } catch (const std::exception& e) {
    LOG(std::string("cleanup err: ") + e.what());
    return trimmed;
  } catch (...) {
    LOG("cleanup err: unknown error");
    return trimmed;
  }

  auto response = parseGenerateReply(replyBody);
  if (!response) return trimmed;
  std::string cleaned = stripReplyPrefixes(*response);
  // A reply that was blank or held only a prefix must not erase what was said.
  return cleaned.empty() ? trimmed : cleaned;
}

bool rawEndsWithSubmitWord(const std::string& raw) {
  // A word boundary before "over": words that merely end in it (moreover, leftover) are not
  // the submit word.
  return regexFind("(?i)\\bover\\s*[.!?,]?\\s*$", lowercased(trimWhitespace(raw)));
}

bool cleanedEndsWithSubmitWord(const std::string& cleaned) {
  return regexFind("(?i)\\bover\\b\\s*[.!?,]?\\s*$", trimWhitespace(lowercased(cleaned)));
}

// "Send the email." becomes "Send the email over."; dropping the mark first avoids "email. over.".
std::string reappendSubmitWord(const std::string& cleaned) {
  std::string text = trimWhitespace(cleaned);
  if (endsWithAny(text, ".!?,")) text.pop_back();
  return text + " over.";
}

}  // namespace vornic::quillo
