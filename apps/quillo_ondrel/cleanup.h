#pragma once
// Dictation clean-up by the local language model, and the guard that keeps a spoken
// submit word "over" at the end of the text.
#include <functional>
#include <optional>
#include <string>

namespace vornic::quillo {

// The clean-up prompt template; "{RAW}" stands for the raw dictation.
extern const std::string CLEANUP_PROMPT;

// Sends a JSON body by POST to `url` and returns the reply body, whatever the HTTP status.
// Throws an exception describing the failure when no reply arrives.
using LanguageModelPost = std::function<std::string(const std::string& url, const std::string& body)>;

// The generate request for one raw text (already trimmed). Throws when the text cannot be
// encoded as JSON.
std::string buildCleanupRequestBody(const std::string& model, const std::string& trimmedRaw);

// More than 3 blank-separated words and more than 19 characters go to the language model.
bool needsLanguageModel(const std::string& trimmedRaw);
// What a short text gets instead: first letter capitalised, a full stop unless it already
// ends in . ! ? , or :
std::string finishShortText(const std::string& trimmedRaw);
// The model's text from a generate reply body; nullopt unless it is an object with a string
// "response".
std::optional<std::string> parseGenerateReply(const std::string& body);
// Trims, then removes "Cleaned:", "cleaned:" and "Output:" in that order, each at most once.
std::string stripReplyPrefixes(const std::string& response);

class DictationCleaner {
 public:
  DictationCleaner(std::string model, bool enabled, std::string url, LanguageModelPost post);

  // Never fails: every failure gives back the trimmed raw text.
  std::string cleanup(const std::string& raw) const;

 private:
  std::string model_;
  bool enabled_;
  std::string url_;
  LanguageModelPost post_;
};

// The raw text ends with the submit word "over" (as a whole word).
bool rawEndsWithSubmitWord(const std::string& raw);
// The cleaned text still ends with the word "over", allowing one closing punctuation mark.
bool cleanedEndsWithSubmitWord(const std::string& cleaned);
// Trims, drops one closing . ! ? or , and appends " over.".
std::string reappendSubmitWord(const std::string& cleaned);

}  // namespace vornic::quillo
