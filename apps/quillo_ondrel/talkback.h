#pragma once
// Talkback: a coding assistant's written answer turned into one or two short sentences to speak.
#include <string>

#include "apps/quillo_ondrel/cleanup.h"

namespace vornic::quillo {

// The paraphrasing prompt; "{RAW}" stands for the preprocessed answer.
extern const std::string TALKBACK_PROMPT;

// Strips what cannot be spoken: code, tables, markup, file and host names, versions, addresses,
// model names, percentile labels and all but the first of three or more timings.
std::string preprocessForTalkback(const std::string& text);

// A text of fewer than 5 words becomes a whole phrase: a known short reply is replaced, anything
// else gets " Ready when you are." appended.
std::string padShortOutput(const std::string& text);

// The generate request for one preprocessed answer. Throws when it cannot be encoded.
std::string buildTalkbackRequestBody(const std::string& model, const std::string& preprocessed);

class Talkback {
 public:
  Talkback(std::string model, std::string url, LanguageModelPost post);

  // Never fails. Up to 14 words never reach the language model; a failed or unusable reply gives
  // the preprocessed text (padded when short).
  std::string talkbackSummary(const std::string& answer) const;

 private:
  std::string model_;
  std::string url_;
  LanguageModelPost post_;
};

}  // namespace vornic::quillo
