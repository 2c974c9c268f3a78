#pragma once
// A metric tree over vocabulary terms keyed by the edit distance of their lower-cased texts, so a
// word is compared with the terms near it instead of with all of them.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornic/asr/vocabulary/custom_vocabulary.h"

namespace vornic {

class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    int distance = 0;
  };

  BKTree() = default;
  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Every term whose lower-cased text is within maxDistance edits of the lower-cased query, in
  // the tree's depth-first order (children by decreasing distance).
  std::vector<SearchResult> search(const std::string& query, int maxDistance) const;
  bool isEmpty() const { return !nodes_ || nodes_->order.empty(); }
  // Terms the tree was built from, duplicates included.
  int count() const { return termCount_; }

 private:
  // Character counts in 32 classes (letters apart, other bytes shared); filled for plain ASCII
  // of up to 255 characters.
  using Counts = std::array<uint8_t, 32>;
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    int length = 0;  // bytes, which are characters for plain ASCII
    bool ascii = false;
    bool counted = false;
    Counts counts{};
  };
  // Nodes in depth-first order. Searches of radius 3 or 4 over short words prune few branches,
  // so the tree only fixes the order; a search reads the plain-ASCII nodes of the lengths within
  // reach (an edit changes the length by at most one) and every other node, and skips those
  // whose character counts already rule them out before computing the distance.
  struct Index {
    std::vector<Node> order;
    std::vector<std::vector<int>> byLength;  // plain-ASCII nodes by length, ascending order
    std::vector<int> others;                 // the rest, ascending order
  };
  // The tree never changes once built, so copies share it.
  std::shared_ptr<const Index> nodes_;
  int termCount_ = 0;
};

}  // namespace vornic
