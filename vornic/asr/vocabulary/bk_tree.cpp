#include "vornic/asr/vocabulary/bk_tree.h"

#include <algorithm>

#include "vornic/asr/vocabulary/vocabulary_text.h"

namespace vornic {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
  std::vector<std::pair<const CustomVocabularyTerm*, std::string>> pairs;
  pairs.reserve(terms.size());
  for (const auto& term : terms) pairs.emplace_back(&term, term.textLowercased);
  root_ = build(std::move(pairs));
}

std::shared_ptr<const BKTree::Node> BKTree::build(
    std::vector<std::pair<const CustomVocabularyTerm*, std::string>> pairs) {
  if (pairs.empty()) return nullptr;
  auto node = std::make_shared<Node>();
  node->term = *pairs.front().first;
  node->normalizedText = pairs.front().second;
  std::map<int, std::vector<std::pair<const CustomVocabularyTerm*, std::string>>> buckets;
  for (size_t i = 1; i < pairs.size(); ++i)
    buckets[vocabtext::editDistance(pairs[i].second, node->normalizedText)].push_back(std::move(pairs[i]));
  for (auto& [distance, bucket] : buckets) node->children[distance] = build(std::move(bucket));
  return node;
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
  std::vector<SearchResult> results;
  if (!root_ || maxDistance < 0) return results;
  const std::string lowered = vocabtext::lowercased(query);
  std::vector<const Node*> stack = {root_.get()};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    const int d = vocabtext::editDistance(lowered, node->normalizedText);
    if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
    // Triangle inequality: only children within maxDistance of d can hold matches.
    const auto first = node->children.lower_bound(std::max(0, d - maxDistance));
    const auto last = node->children.upper_bound(d + maxDistance);
    for (auto it = first; it != last; ++it) stack.push_back(it->second.get());
  }
  return results;
}

}  // namespace vornic
