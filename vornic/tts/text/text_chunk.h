#pragma once
#include <string>
#include <vector>

namespace vornic {

// One run of words turned into phoneme tokens, small enough for one call of the voice model.
struct TextChunk {
  // Every word that received tokens in this chunk, in order.
  std::vector<std::string> words;
  // Those words and the punctuation marks emitted in this chunk, in order.
  std::vector<std::string> atoms;
  // Each word's tokens, " " between consecutive words, each emitted mark as its own token.
  std::vector<std::string> phonemes;
  float totalFrames = 0;
  // Pause after the chunk in milliseconds; the chunker never sets one.
  int pauseAfterMs = 0;
  // The readable text rebuilt from the atoms.
  std::string text;

  bool operator==(const TextChunk&) const = default;
};

}  // namespace vornic
