#pragma once
// How many words a summary is spoken as, measured apart from the service's own count: by the
// Kokoro engine on the texts it was handed, or by an outside speech server's reading.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/quillo_ondrel/speech.h"

namespace vornic::testing {

// `unit` written `times` times over.
std::string repeated(const std::string& unit, std::size_t times);

// The words the Kokoro engine says for the texts it was handed: each text through its text front
// end, then cut into words as its chunker cuts them; a number the chunker spells out counts the
// words it is spelled as.
std::size_t wordsTheEngineSays(const std::vector<std::string>& engineTexts);

// An outside server's reading of a text: a new word at anything that is not a letter, digit or
// apostrophe, and two more words for every digit. Bytes above 0x7F count as letters.
std::size_t wordsTheOutsideServerMayRead(const std::string& text);

// Long replies, each far above the bound, whose words are joined by punctuation (commas, slashes,
// hyphens, addresses, dates, numbers, paths) rather than by blanks, and ordinary prose.
struct LongReply {
  const char* name;
  std::string text;
};
std::vector<LongReply> repliesJoinedByPunctuation();

// An engine that keeps every text it is handed and speaks each as one short WAV.
class TextRecordingEngine : public quillo::SpeechEngine {
 public:
  std::vector<std::string> texts;

  void initialize(const std::string&) override {}
  std::vector<std::uint8_t> synthesize(const std::string& text, const std::string&, float) override;
};

}  // namespace vornic::testing
