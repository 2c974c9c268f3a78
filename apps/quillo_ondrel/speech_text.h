#pragma once
// Text made ready for a voice: spoken units, acronyms and symbols, and sentences with the pause
// that follows each.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vornic::quillo {

// "5ms" -> "5 milliseconds", "API" -> "A P I", "&" -> " and ", white space collapsed, trimmed.
std::string normalizeForSpeech(const std::string& text);

struct SentenceChunk {
  std::string chunk;
  int trailingSilenceMs = 0;
};

// Draws a pause jitter in milliseconds, -30 to 50 inclusive.
using JitterSource = std::function<int()>;
// Uniform over -30..50 from a generator seeded by the system's random source.
int randomPauseJitter();

// Sentences ending in . ! ? or an ellipsis, each with a pause by its last mark plus jitter; text
// after the last sentence follows with 180 ms. Never empty: with nothing found, the whole text
// with 200 ms. A point between two digits ("1.5") does not end a sentence.
std::vector<SentenceChunk> splitSentences(const std::string& text, const JitterSource& jitter = randomPauseJitter);

// A sentence longer than this goes to the engine in parts cut at blanks, so that no one engine
// call holds the audio of a whole unpunctuated document.
inline constexpr std::size_t kMaxEngineTextBytes = 2000;

// A sentence cut at blanks into parts of at most kMaxEngineTextBytes (at a character boundary
// when a part has no blank), in order; never empty.
std::vector<std::string> partsForEngine(const std::string& sentence);

// Whether synthesis hands a normalised text to the engine whole, in one call (one sentence that
// fits one call), rather than sentence by sentence in parts (partsForEngine).
bool synthesizedWhole(const std::string& normalized, const std::vector<SentenceChunk>& sentences);

// Whose front end turns the text into the words a voice says.
enum class SpeechFrontEnd {
  kokoro,              // the Kokoro engine's own text front end
  outsideServerFirst,  // the outside speech server's, which is not ours; Kokoro's when it fails
};

// The words a text normalised for speech is spoken as: the words the Kokoro engine says of each
// text synthesis hands it, counted by the engine's own rule ("1234567" is eleven, "a,b/c-d" four),
// and at least one for each such text, as one of marks alone ("?") is spoken too.
// With the outside server first, also at least one word from each letter, digit or apostrophe
// after any other character, and two more for each digit, as its own front end may read a number
// out at up to two words a digit.
size_t spokenWordCount(const std::string& normalized, SpeechFrontEnd frontEnd = SpeechFrontEnd::kokoro);

// The longest beginning of the text that ends a sentence, holds at most `maxBytes` bytes and,
// once spoken (normalizeForSpeech), at most `maxWords` words (spokenWordCount) and `maxBytes`
// bytes. When no sentence end fits, the whole words that do (or, for one endless word, the
// whole characters). A text that fits comes back unchanged.
std::string cutAtSentenceEnd(const std::string& text, size_t maxWords, size_t maxBytes,
                             SpeechFrontEnd frontEnd = SpeechFrontEnd::kokoro);

}  // namespace vornic::quillo
