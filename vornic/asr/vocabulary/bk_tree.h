#pragma once
// A metric tree over vocabulary terms keyed by the edit distance of their lower-cased texts, so a
// word is compared with the terms near it instead of with all of them.
#include <map>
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

  // Every term whose lower-cased text is within maxDistance edits of the lower-cased query, in no
  // particular order.
  std::vector<SearchResult> search(const std::string& query, int maxDistance) const;
  bool isEmpty() const { return root_ == nullptr; }
  // Terms the tree was built from, duplicates included.
  int count() const { return termCount_; }

 private:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::map<int, std::shared_ptr<const Node>> children;
  };
  // The tree never changes once built, so copies share its nodes.
  std::shared_ptr<const Node> root_;
  int termCount_ = 0;

  static std::shared_ptr<const Node> build(std::vector<std::pair<const CustomVocabularyTerm*, std::string>> pairs);
};

}  // namespace vornic
