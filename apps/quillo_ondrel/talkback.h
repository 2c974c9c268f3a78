#pragma once
// Talkback: a coding assistant's written answer turned into one or two short sentences to speak.
#include <cstddef>
#include <string>
#include <string_view>

#include "apps/quillo_ondrel/cleanup.h"
#include "apps/quillo_ondrel/speech_text.h"

namespace vornic::quillo {

// The paraphrasing prompt; "{RAW}" stands for the preprocessed answer.
extern const std::string TALKBACK_PROMPT;

// Strips what cannot be spoken: code, tables, markup, file and host names, versions, addresses,
// model names, percentile labels and all but the first of three or more timings.
std::string preprocessForTalkback(const std::string& text);

// "\b[\w\-]+\.\w{2,4}(:\d+)?\b" (file and host names, with a port) replaced by one blank, as
// the regular-expression engine would, in time linear in the text.
std::string removeFileAndHostNames(std::string_view text);

// A text of fewer than 5 words (counted at any white space) becomes a whole phrase: a known
// short reply is replaced, anything else gets " Ready when you are." appended.
std::string padShortOutput(const std::string& text);

// The generate request for one preprocessed answer. Throws when it cannot be encoded.
std::string buildTalkbackRequestBody(const std::string& model, const std::string& preprocessed);

// How much one talkback or watcher summary may say: at most `bytes` bytes as written and as
// spoken, and `words` words as the speech engine reads it out (spokenWordCount: symbols and
// numbers read as words, words apart at punctuation as well as at white space). The model is
// asked for 40 words; a reply, or a fall-back text, that goes on far longer is cut at a sentence
// end within this bound, so that no answer, nor whoever serves the model's port, decides how
// long the service talks.
struct SpokenLimit {
  std::size_t words = 300;
  std::size_t bytes = 3000;
  SpeechFrontEnd frontEnd = SpeechFrontEnd::kokoro;

  // Throws std::invalid_argument naming the field: both bounds must be at least 1.
  void validate() const;
  // One line for logs: "words=300 bytes=3000 front_end=kokoro".
  std::string describe() const;
};

class Talkback {
 public:
  Talkback(std::string model, std::string url, LanguageModelPost post, SpokenLimit limit = {});

  // Never fails. Up to 14 words never reach the language model; a failed or unusable reply gives
  // the preprocessed text (padded when short). Never longer than the spoken limit.
  std::string talkbackSummary(const std::string& answer) const;

 private:
  std::string model_;
  std::string url_;
  LanguageModelPost post_;
  SpokenLimit limit_;
};

}  // namespace vornic::quillo
