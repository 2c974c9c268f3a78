#pragma once
// What the rescorer computes once per vocabulary, and the cheap similarity bounds its passes use
// to skip pairs that cannot reach a threshold. Internal to this folder.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vornic/asr/vocabulary/vocabulary_rescorer.h"

namespace vornic {

// A lower-cased string with its length in characters and, for plain ASCII, its byte counts.
struct SimilarityKey {
  std::string text;
  int length = 0;
  bool ascii = false;
  std::array<uint16_t, 128> counts{};
  std::vector<uint8_t> distinct;  // the bytes present, each once
};

SimilarityKey makeSimilarityKey(const std::string& lowered);
// At least stringSimilarity of the two: an alignment matches no more characters than the two
// strings have in common.
float similarityUpperBound(const SimilarityKey& a, const SimilarityKey& b);
// stringSimilarity of two already lower-cased strings.
float keySimilarity(const SimilarityKey& a, const SimilarityKey& b);

struct PreparedTerm {
  std::string normalizedText;  // normalizeForSimilarity(text)
  int textLength = 0;          // characters of text
  std::vector<VocabularyRescorer::NormalizedForm> forms;
  std::vector<SimilarityKey> formKeys;
  std::unordered_set<std::string> own;
  std::vector<int> single;  // indices into forms of one word
  std::vector<int> multi;   // of two or more words
  SimilarityKey normalizedKey;
};

struct VocabularyRescorer::Prepared {
  std::vector<PreparedTerm> terms;  // one per vocabulary term, same order
  std::unordered_set<std::string> vocabularySet;
  // Indices of the terms that have aliases, by lower-cased text, in vocabulary order: a term's
  // forms take in the aliases of its other spellings without a pass over the whole vocabulary.
  std::unordered_map<std::string, std::vector<size_t>> termsWithAliasesByText;
};

}  // namespace vornic
