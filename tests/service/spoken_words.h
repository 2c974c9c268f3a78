#pragma once
// How many words a summary is spoken as, measured apart from the service's own count: by the
// Kokoro engine on the texts it was handed, or by an outside speech server's reading.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/quillo_ondrel/speech.h"
#include "tests/support/temp_dir.h"
#include "tests/tts/kokoro/kokoro_test_support.h"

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

// Long replies of sentences without a letter or digit (marks alone, dot leaders), far above
// the bound.
std::vector<LongReply> repliesOfMarks();

// Ordinary assistant answers of 5 to 14 words (so spoken as they are, without the model) holding
// a piece the Kokoro engine can say nothing of: an emoji or "--" after the last sentence, "* * *"
// between sentences; and each without that piece.
struct AnswerWithNothingToSay {
  const char* text;
  const char* without;
};
std::vector<AnswerWithNothingToSay> answersWithAPieceOfNothingToSay();

// The service's own Kokoro engine on the fixture model, in a private home without a
// grapheme-to-phoneme model, loaded with the voice "af_bella". Its lexicon knows a few words
// ("hello", "world", "the", "quick", "we", "speak", ...) and its voice the marks ". , ! ?".
struct FixtureKokoroSpeech {
  FixtureKokoroSpeech();
  // Speech through it, at 0.93 times, writing below outputPrefix, its summaries from the model
  // at modelURL. With "chatterbox", an outside speech server that does not answer comes first.
  quillo::Speech speech(const std::string& engine, const std::string& modelURL, const std::string& outputPrefix) const;

  KokoroHome home;
  ScopedEnv ci{"CI", "1"};
  std::shared_ptr<quillo::TTSActor> actor;
};

// Seconds of audio in one of the service's WAV files.
double wavSeconds(const std::string& path);

// An engine that keeps every text it is handed and speaks each as one short WAV.
class TextRecordingEngine : public quillo::SpeechEngine {
 public:
  std::vector<std::string> texts;

  void initialize(const std::string&) override {}
  std::vector<std::uint8_t> synthesize(const std::string& text, const std::string&, float) override;
};

}  // namespace vornic::testing
