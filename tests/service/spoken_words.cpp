/*
 * Counts the words a text is spoken as in two unrelated ways, and supplies the replies and engines
 * to try them on. One count takes texts through the Kokoro preprocessor and chunker; the other
 * scans raw bytes and shares no code with it. The long replies repeat a short phrase until they
 * reach ten kilobytes or more. The fixture loads its voice on construction, and each Speech it
 * makes is handed that same actor.
 */
#include "tests/service/spoken_words.h"

#include <cctype>
#include <filesystem>

#include "apps/quillo_ondrel/language_model_client.h"
#include "tests/service/fake_speech_server.h"
#include "vornic/tts/text/kokoro_chunker.h"
#include "vornic/tts/text/tts_text_preprocessor.h"

namespace vornic::testing {

// The full size is reserved first, so the appends need no reallocation; zero times gives an empty
// string.
std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::size_t wordsTheEngineSays(const std::vector<std::string>& engineTexts) {
  std::size_t words = 0;
  for (const std::string& text : engineTexts) {
    for (const auto& atom : KokoroChunker::tokenizeAtoms(TtsTextPreprocessor::preprocessDetailed(text).text)) {
      if (atom.kind != KokoroChunker::AtomKind::word) continue;
      const std::string normalized = KokoroChunker::normalize(atom.text);
      if (normalized.empty()) continue;  // never said
      const auto spelled = KokoroChunker::spelledOutTokens(normalized);
      // A word the chunker does not spell out counts as one; otherwise each token of its spelling
      // counts.
      words += spelled ? spelled->size() : 1;
    }
  }
  return words;
}

std::size_t wordsTheOutsideServerMayRead(const std::string& text) {
  std::size_t words = 0;
  bool inWord = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The high-byte test keeps a multi-byte UTF-8 character inside one word, and the unsigned cast
    // keeps isalnum within its defined range.
    const bool wordByte = byte >= 0x80 || std::isalnum(byte) || c == '\'';
    if (wordByte && !inWord) ++words;
    // Added on top of the word the digit stands in: "v2.1" gives 1 for "v", 2 for "2", then 1 + 2
    // for the new word "1", so 6.
    if (std::isdigit(byte)) words += 2;
    inWord = wordByte;
  }
  return words;
}

std::vector<LongReply> repliesJoinedByPunctuation() {
  return {
      {"commas", repeated("a,", 50000)},
      {"slashes between digits", repeated("1/2/", 25000)},
      {"hyphens", repeated("a-", 50000)},
      {"URLs", repeated("See https://docs.example.com/guide/v2/getting-started/index.html?lang=en for more. ", 1200)},
      {"e-mail addresses", repeated("Mail first.last@mail.example.org or ops-team@example.net today. ", 1500)},
      {"twelve-digit numbers", repeated("Order 123456789012 is out. ", 4000)},
      {"dates", repeated("Due 2024-05-17 or 2025/01/31. ", 3500)},
      {"phone numbers", repeated("Call 555-123-4567 or +1 (555) 987-6543. ", 2500)},
      {"slash-joined words", repeated("and/or read/write input/output client/server ", 2500)},
      {"snake_case paths", repeated("Edit src/quillo_ondrel/speech_text_utils.cpp now. ", 2000)},
      {"hyphenated English", repeated("A well-known, up-to-date, state-of-the-art, easy-to-use tool. ", 1500)},
      {"ordinary prose", repeated("The parser keeps each line short and clear for the reader. ", 2000)},
  };
}

std::vector<LongReply> repliesOfMarks() {
  return {
      {"question marks", repeated("? ", 5000)},
      {"exclamation marks", repeated("! ", 5000)},
      {"full stops", repeated(". ", 5000)},
      {"ellipses", repeated("\u2026 ", 3000)},
      {"full stops on lines", repeated(".\n", 5000)},
      {"dot leaders", repeated("Hello . . . . . . . . . . . . . . . . one\n", 300)},
  };
}

std::vector<AnswerWithNothingToSay> answersWithAPieceOfNothingToSay() {
  return {
      {"All 12 tests pass now. \u2705", "All 12 tests pass now."},
      {"We speak clearly today and rest! \U0001F389", "We speak clearly today and rest!"},
      {"The quick brown fox jumps. --", "The quick brown fox jumps."},
      {"Hello world. * * * We speak clearly today.", "Hello world. We speak clearly today."},
  };
}

FixtureKokoroSpeech::FixtureKokoroSpeech()
    : actor(std::make_shared<quillo::TTSActor>(quillo::kokoroSpeechEngineFactory())) {
  // Done here so that the voice has been requested before speech() can hand the actor out.
  actor->load("af_bella");
}

quillo::Speech FixtureKokoroSpeech::speech(const std::string& engine, const std::string& modelURL,
                                           const std::string& outputPrefix) const {
  const quillo::SpeechSettings settings{"af_bella", 0.93f, engine, "http://127.0.0.1:9/speak", outputPrefix};
  quillo::SpokenLimit limit;
  // The limit takes its front end from the same settings the Speech gets, so the two cannot
  // disagree when `engine` changes.
  limit.frontEnd = settings.frontEnd();
  return quillo::Speech(settings, actor, quillo::httpSpeechServerPost(),
                        quillo::Talkback("m", modelURL, quillo::httpLanguageModelPost(), limit));
}

// The first 44 bytes are left out and 48000 bytes make a second, so 96044 bytes give 2.0. The file
// must hold at least 44 bytes, as the subtraction is unsigned; a missing file throws.
double wavSeconds(const std::string& path) {
  return static_cast<double>(std::filesystem::file_size(path) - 44) / 48000.0;
}

std::vector<std::uint8_t> TextRecordingEngine::synthesize(const std::string& text, const std::string&, float) {
  texts.push_back(text);
  // The audio is the same whatever the text, so tests tell calls apart by `texts`, which keeps
  // call order and duplicates.
  const std::string wav = pcm16WavOf(24, 7);
  return {wav.begin(), wav.end()};
}

}  // namespace vornic::testing
