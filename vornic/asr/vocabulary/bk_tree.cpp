/*
 * Orders vocabulary terms by walking an edit-distance tree and answers radius queries against that
 * order. The constructor runs buildTree once; its callback stores each term as a node and files
 * the node's position by length for plain ASCII, or in a catch-all list. A search picks positions
 * from those lists, drops the ones that character counts rule out, measures the rest and sorts the
 * hits by position. No parent or child links are stored: position alone carries the tree order.
 */
#include "vornic/asr/vocabulary/bk_tree.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "vornic/asr/vocabulary/vocabulary_text.h"

namespace vornic {

namespace {

using Pending = std::vector<std::pair<const CustomVocabularyTerm*, std::string>>;

// The first term is the root; the others go into one subtree per distance from it.
template <typename Emit>
void buildTree(Pending pairs, const Emit& emit) {
  if (pairs.empty()) return;
  emit(*pairs.front().first, pairs.front().second);
  // Walked backwards, the sorted map yields the farthest bucket first. With root "cat" and then
  // "cats", "dog", "cat" (distances 1, 3, 0), the emitted order is cat, dog, cats, cat. Each call
  // uses up its root, so the recursion ends even when the terms are duplicates.
  std::map<int, Pending> buckets;
  for (size_t i = 1; i < pairs.size(); ++i)
    buckets[vocabtext::editDistance(pairs[i].second, pairs.front().second)].push_back(std::move(pairs[i]));
  for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) buildTree(std::move(it->second), emit);
}

// Letters have their own class; the other bytes share six. Merging classes only lowers the
// bound, so it stays a bound.
bool countCharacters(const std::string& text, std::array<uint8_t, 32>& counts) {
  // Keeps the uint8_t counters from wrapping: 256 times 'a' would count as 0 and break the bound.
  if (text.size() > 255) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Other bytes land in 26 to 31; '-' is 45, and 45 % 6 = 3 gives class 29.
    ++counts[b >= 'a' && b <= 'z' ? b - 'a' : 26 + b % 6];
  }
  return true;
}

// Characters two strings have in common, counted by class. Every character an alignment keeps
// is common to both, so the distance is at least the longer length minus this.
int commonCharacters(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  int common = 0;
  for (size_t k = 0; k < 32; ++k) common += std::min(a[k], b[k]);
  return common;
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
  Pending pairs;
  pairs.reserve(terms.size());
  for (const auto& term : terms) pairs.emplace_back(&term, term.textLowercased);
  auto index = std::make_shared<Index>();
  index->order.reserve(terms.size());
  buildTree(std::move(pairs), [&](const CustomVocabularyTerm& term, const std::string& text) {
    // Taken before the push at the end, so it is the position this node will get, and the lists
    // fill in ascending order.
    const int at = static_cast<int>(index->order.size());
    Node node{term, text, static_cast<int>(text.size()), vocabtext::isPlainAscii(text)};
    if (node.ascii) node.counted = countCharacters(text, node.counts);
    if (node.ascii) {
      if (index->byLength.size() <= text.size()) index->byLength.resize(text.size() + 1);
      index->byLength[text.size()].push_back(at);
    } else {
      index->others.push_back(at);
    }
    index->order.push_back(std::move(node));
  });
  nodes_ = std::move(index);
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
  std::vector<SearchResult> results;
  if (isEmpty() || maxDistance < 0) return results;
  const Index& index = *nodes_;
  const std::string lowered = vocabtext::lowercased(query);
  std::vector<std::pair<int, int>> found;  // node, distance
  auto consider = [&](int at) {
    const int d = vocabtext::editDistance(lowered, index.order[static_cast<size_t>(at)].normalizedText);
    if (d <= maxDistance) found.emplace_back(at, d);
  };
  if (vocabtext::isPlainAscii(lowered)) {
    const int length = static_cast<int>(lowered.size());
    Counts counts{};
    const bool counted = countCharacters(lowered, counts);
    // Prepared once per query and reused for each node; longer queries fall back to editDistance.
    std::optional<vocabtext::AsciiEditPattern> pattern;
    if (lowered.size() <= vocabtext::AsciiEditPattern::kMaxLength) pattern.emplace(lowered);
    // A query of 5 letters with maxDistance 2 reads lengths 3 to 7, cut to the buckets that exist.
    const int hi = std::min(length + maxDistance, static_cast<int>(index.byLength.size()) - 1);
    for (int l = std::max(0, length - maxDistance); l <= hi; ++l) {
      for (int at : index.byLength[static_cast<size_t>(l)]) {
        const Node& node = index.order[static_cast<size_t>(at)];
        // "cat" and "dog" share no letters, so their distance is at least 3 - 0 = 3 and a radius
        // of 2 skips the pair.
        if (counted && node.counted && std::max(length, l) - commonCharacters(counts, node.counts) > maxDistance)
          continue;
        const int d = pattern ? pattern->distance(node.normalizedText) : vocabtext::editDistance(lowered, node.normalizedText);
        if (d <= maxDistance) found.emplace_back(at, d);
      }
    }
  } else {
    // The length and count bounds need one byte per character, so a query with other characters is
    // measured against each node.
    for (const auto& bucket : index.byLength)
      for (int at : bucket) consider(at);
  }
  for (int at : index.others) consider(at);
  // Buckets were visited by length, so sorting by position restores the depth-first order.
  std::sort(found.begin(), found.end());
  results.reserve(found.size());
  for (const auto& [at, d] : found) {
    const Node& node = index.order[static_cast<size_t>(at)];
    results.push_back({node.term, node.normalizedText, d});
  }
  return results;
}

}  // namespace vornic
