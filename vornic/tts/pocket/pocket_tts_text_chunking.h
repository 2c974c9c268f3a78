#pragma once
// Text preparation of the flow-matching engine: chunks of at most maxTokens tokens (sentence
// ends first, then clause separators, then white space), per-chunk tidying and frame budgets.
// Words are separated by every Unicode white space, line breaks and tabs included.
#include <string>
#include <string_view>
#include <vector>

#include "vornic/tts/pocket/sentencepiece_tokenizer.h"

namespace vornic::PocketTtsSynthesizer {

struct NormalizedText {
  std::string text;
  int framesAfterEos = 0;  // 1 for a longer text, 3 for a short one
};

// Never empty: a blank text gives one empty chunk. A single word longer than maxTokens stays
// whole in a chunk of its own.
std::vector<std::string> chunkText(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens);

// Spaces folded, trailing separators dropped, first letter capitalised, a final full stop;
// texts of at most four words get eight leading spaces and three frames after end of speech.
NormalizedText normalizeText(const std::string& text);

// (words + 2) x 12.5 frames: the most a chunk may produce.
int estimateMaxFrames(const std::string& text);

// The text without the Unicode white space and line breaks chunkText trims at both ends.
std::string trimmedText(std::string_view text);

// The splitters chunkText is made of; exposed for tests only.
namespace detail {
std::vector<std::string> splitSentences(const std::string& text);
std::vector<std::string> splitOversizedSentence(const std::string& sentence, const SentencePieceTokenizer& tokenizer,
                                                int maxTokens);
std::vector<std::string> splitAtClauseBoundaries(const std::string& text);
std::vector<std::string> splitAtWordBoundaries(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens);
}  // namespace detail

}  // namespace vornic::PocketTtsSynthesizer
