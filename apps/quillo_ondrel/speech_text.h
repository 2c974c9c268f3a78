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

// The longest beginning of the text that ends a sentence and, once spoken (normalizeForSpeech),
// holds at most `maxWords` words (counted at any Unicode white space) and `maxBytes` bytes. When
// no sentence end fits, the whole words that do (or, for one endless word, the whole
// characters). A text that fits comes back unchanged.
std::string cutAtSentenceEnd(const std::string& text, size_t maxWords, size_t maxBytes);

}  // namespace vornic::quillo
