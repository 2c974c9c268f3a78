/*
 * Checks the text side of vocabulary matching: normalising, similarity, capitals, word-boundary
 * markers, the BK-tree search, edit distance and UTF-8 decoding. The fast routines are compared
 * with slower references over pseudo-random words from fixed seeds: the tree with a plain tree
 * defined here, and the edit distance with StringUtils::levenshteinDistance. Hand-picked cases
 * then cover what random words seldom reach, such as accented characters, malformed bytes and the
 * 64-character limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

#include "vornic/asr/vocabulary/bk_tree.h"
#include "vornic/asr/vocabulary/vocabulary_rescorer.h"
#include "vornic/asr/vocabulary/word_boundary.h"
#include "vornic/asr/vocabulary/vocabulary_text.h"
#include "vornic/core/string_utils.h"

namespace vornic {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using Strings = std::vector<std::string>;

// One token id is supplied so that the term counts as tokenised, as the rescorers here have no
// tokenizer to encode it.
CustomVocabularyTerm term(const std::string& text, std::optional<Strings> aliases = std::nullopt) {
  return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, std::vector<int>{1});
}

VocabularyRescorer rescorerOver(std::vector<CustomVocabularyTerm> terms) {
  CustomVocabularyContext vocab;
  vocab.terms = std::move(terms);
  return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, 1024), vocab, nullptr);
}

TEST(RescorerStringsTest, NormalisationForSimilarity) {
  // Punctuation vanishes without leaving a gap ("AT&T" becomes "att"), while runs of whitespace
  // shrink to one space. The plain apostrophe and hyphen survive but the typographic apostrophe
  // does not, and a no-break space is dropped instead of becoming a space.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"  ", ""},          {"!!!", ""},           {"\u2014", ""},
      {" New   York\t", "new york"},          {"AT&T", "att"},       {"co-op's", "co-op's"},
      {"Hello,  World!", "hello world"},      {"Q++ / Sky", "q sky"}, {"e.g.", "eg"},
      {"don\u2019t", "dont"},                 {"a\u00A0b", "ab"},    {"a\r\nb", "a b"},
      {"Caf\u00C9 2x", "caf\u00E9 2x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(in), out) << in;
}

TEST(RescorerStringsTest, SimilarityAndCapitals) {
  // Two empty strings count as equal, which avoids dividing by a length of zero.
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("", ""), 1.0f);
  EXPECT_THAT(VocabularyRescorer::stringSimilarity("kitten", "mitten"), FloatNear(1 - 1.0f / 6, 1e-6));
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("ABC", "abc"), 1.0f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("abc", "xyz"), 0.0f);
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("caf\u00E9", "cafe\u0301"), 1.0f);  // canonically equal
  // One of 5 characters differs, giving 0.8. Counting bytes would give another value, since the
  // accented letter takes two.
  EXPECT_THAT(VocabularyRescorer::stringSimilarity("na\u00EFve", "naive"), FloatNear(0.8f, 1e-6));

  const auto r = rescorerOver({});
  // Only the first letter is raised, and only when the original begins with a capital. "NASA"
  // therefore yields "Nasa", and "iPhone" keeps its inner capital. An empty original or one
  // starting with a digit leaves the replacement as it is.
  const std::tuple<std::string, std::string, std::string> caps[] = {
      {"Kuber", "kubernetes", "Kubernetes"}, {"kuber", "kubernetes", "kubernetes"},
      {"Iphone", "iPhone", "IPhone"},        {"NASA", "nasa", "Nasa"},
      {"", "kube", "kube"},                  {"Kuber", "Kubernetes", "Kubernetes"},
      {"\u00C9cole", "\u00E9cole", "\u00C9cole"}, {"1st", "kube", "kube"},
  };
  for (const auto& [original, replacement, expected] : caps)
    EXPECT_EQ(r.preserveCapitalization(original, replacement), expected) << original << " " << replacement;
}

TEST(RescorerStringsTest, NormalisedFormsAndVocabularySet) {
  // "k8s" and "K8S" normalise to the same form, so only one of them may survive.
  const auto k = term("Kubernetes", Strings{"k8s", "Kube Netes", "K8S"});
  // The second term differs only in capitals, so its alias joins the first term's forms. The third
  // normalises to nothing and must not put an empty string into the set.
  const auto r = rescorerOver({k, term("kubernetes", Strings{"kube"}), term("!!!")});
  using Form = VocabularyRescorer::NormalizedForm;
  // The other spelling's aliases come in too, each form once, in first-seen order.
  EXPECT_THAT(r.buildNormalizedForms(k),
              ElementsAre(Form{"kubernetes", 1}, Form{"k8s", 1}, Form{"kube netes", 2}, Form{"kube", 1}));
  EXPECT_THAT(r.buildVocabularyNormalizedSet(),
              UnorderedElementsAreArray<std::string>({"kubernetes", "k8s", "kube netes", "kube"}));
}

// Either U+2581 or a plain space marks a word start. A bare marker strips to an empty string, and
// a piece without one comes back unchanged.
TEST(RescorerStringsTest, WordBoundaryPieces) {
  EXPECT_TRUE(isWordBoundary("\u2581the"));
  EXPECT_TRUE(isWordBoundary(" the"));
  EXPECT_FALSE(isWordBoundary("the"));
  EXPECT_FALSE(isWordBoundary(""));
  EXPECT_EQ(stripWordBoundaryPrefix("\u2581"), "");
  EXPECT_EQ(stripWordBoundaryPrefix(" the"), "the");
  EXPECT_EQ(stripWordBoundaryPrefix("the"), "the");
}

TEST(BKTreeTest, EmptyDuplicatesAndRadius) {
  const BKTree empty(std::vector<CustomVocabularyTerm>{});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.count(), 0);
  EXPECT_THAT(empty.search("x", 5), IsEmpty());

  // Terms with the same lower-cased text stay separate entries: both are counted, and both are
  // found at distance 0.
  const BKTree twins({term("Redis"), term("redis"), term("Kafka")});
  EXPECT_EQ(twins.count(), 3);
  const auto found = twins.search("REDIS", 0);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& f : found) EXPECT_EQ(f.distance, 0);
  // A negative radius matches nothing, not even an identical text.
  EXPECT_THAT(twins.search("redis", -1), IsEmpty());
}

// The classic tree, built by insertion and walked with a stack. Its result order decides which
// of two equally close terms a pass tries first, so a faster search must keep it.
struct ReferenceNode {
  std::string text;
  // Keyed by the distance between the child's text and this node's. The ordered map fixes the
  // order in which children are pushed, and so the order of the results.
  std::map<int, std::unique_ptr<ReferenceNode>> children;
};

std::unique_ptr<ReferenceNode> referenceTree(const std::vector<CustomVocabularyTerm>& terms) {
  std::unique_ptr<ReferenceNode> root;
  for (const auto& t : terms) {
    if (!root) {
      root = std::make_unique<ReferenceNode>(ReferenceNode{t.textLowercased, {}});
      continue;
    }
    ReferenceNode* node = root.get();
    for (;;) {
      // The lookup creates an empty slot when no child has this distance yet, and the reference
      // lets the new node be stored straight into it. A repeated text has distance 0 and so hangs
      // under key 0.
      auto& child = node->children[StringUtils::levenshteinDistance(t.textLowercased, node->text)];
      if (!child) {
        child = std::make_unique<ReferenceNode>(ReferenceNode{t.textLowercased, {}});
        break;
      }
      // The edge is taken, so the descent goes on from that child and compares with its text
      // instead.
      node = child.get();
    }
  }
  return root;
}

std::vector<std::pair<std::string, int>> referenceSearch(const ReferenceNode* root, const std::string& query,
                                                         int radius) {
  std::vector<std::pair<std::string, int>> found;
  std::vector<const ReferenceNode*> stack;
  if (root) stack.push_back(root);
  while (!stack.empty()) {
    // The last child pushed is visited first, so larger keys come before smaller ones and a whole
    // subtree is finished before its next sibling.
    const ReferenceNode* node = stack.back();
    stack.pop_back();
    const int d = StringUtils::levenshteinDistance(query, node->text);
    if (d <= radius) found.emplace_back(node->text, d);
    // By the triangle inequality, a text within the radius of the query can only lie under a key
    // that differs from d by at most the radius. With d = 3 and radius 1, only keys 2 to 4 need a
    // visit.
    for (const auto& [key, child] : node->children)
      if (key >= d - radius && key <= d + radius) stack.push_back(child.get());
  }
  return found;
}

TEST(BKTreeTest, FindsExactlyTheTermsWithinTheDistanceInTreeOrder) {
  // A fixed seed repeats the same words on every run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(3);
  // Few distinct letters and short lengths keep the words close together, so that even small radii
  // find matches.
  std::uniform_int_distribution<int> length(1, 9), letter(0, 6), rare(0, 40);
  auto randomWord = [&] {
    std::string w;
    // A draw of 6 gives the accented letter. Otherwise the letter is drawn again, and this second
    // draw may be 6 too, so "g" also occurs.
    for (int k = length(rng); k > 0; --k) w += letter(rng) == 6 ? std::string("\u00e9") : std::string(1, static_cast<char>('a' + letter(rng)));
    if (rare(rng) == 0) w += " " + std::string(70, 'a');  // longer than one machine word
    if (rare(rng) == 1) w += "-2'";
    return w;
  };
  std::vector<CustomVocabularyTerm> terms;
  for (int i = 0; i < 300; ++i) terms.push_back(term(randomWord()));
  terms.push_back(term("Ab"));  // duplicates of an earlier lower-cased text
  terms.push_back(term("ab"));
  const BKTree tree(terms);
  const auto reference = referenceTree(terms);
  for (int q = 0; q < 60; ++q) {
    // The first query is upper case and meets the two duplicates added above, so folding and
    // repeated texts are exercised for certain.
    const std::string query = q == 0 ? "AB" : randomWord();
    for (int radius : {0, 1, 2, 3, 4}) {
      std::vector<std::pair<std::string, int>> got;
      for (const auto& r : tree.search(query, radius)) {
        EXPECT_EQ(r.normalizedText, r.term.textLowercased);
        got.emplace_back(r.normalizedText, r.distance);
      }
      // The tree folds the query itself, but the reference compares raw text with lower-cased
      // nodes and needs it folded beforehand. Comparing vectors checks the order as well as the
      // contents.
      EXPECT_EQ(got, referenceSearch(reference.get(), vocabtext::lowercased(query), radius)) << query << " within " << radius;
    }
  }
}

}  // namespace
}  // namespace vornic

namespace vornic {
namespace {

TEST(EditDistanceTest, AgreesWithTheTableForEveryLength) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> length(0, 80), letter(0, 3);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string a, b;
    for (int k = length(rng); k > 0; --k) a += static_cast<char>('a' + letter(rng));
    // In every third trial the remainder by 81 changes nothing and b can reach 80 characters. In
    // the others it has at most 11, which mixes short strings with ones beyond 64.
    for (int k = length(rng) % (trial % 3 == 0 ? 81 : 12); k > 0; --k) b += static_cast<char>('a' + letter(rng));
    ASSERT_EQ(vocabtext::editDistance(a, b), StringUtils::levenshteinDistance(a, b)) << a << " / " << b;
  }
  // The accented letter is written once as one code point and once as a letter plus a combining
  // mark, and the two must count as the same character.
  EXPECT_EQ(vocabtext::editDistance("caf\u00E9", "cafe\u0301"), 0);
  EXPECT_EQ(vocabtext::editDistance("", "abc"), 3);
}

// A pattern outside plain ASCII, or longer than its 64 bits, wrote its bit masks out of bounds
// and counted bytes; a text outside plain ASCII read the masks out of bounds.
TEST(EditDistanceTest, PatternsAndTextsOutsidePlainAsciiAreMeasuredAsCharacters) {
  // Patterns of 64 and 65 characters lie on either side of the 64-bit limit. The malformed byte
  // strings must still give a distance on either side of the comparison.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\u00E9", "cafe"},   {"\u00E9\u00E9", "ee"},      {"\xFF\xFE", "ab"},     {"a\r\nb", "ab"},
      {"cafe", "caf\u00E9"},   {"ab", "a\r\nb"},          {"", "\u00E9\u00E9"}, {"abc", "\xC3"},
      {std::string(64, 'a'), std::string(63, 'a') + "b"}, {std::string(65, 'a'), std::string(63, 'a') + "bc"},
      {std::string(90, 'x'), std::string(80, 'x')}};
  for (const auto& [pattern, text] : cases) {
    const vocabtext::AsciiEditPattern p(pattern);
    // The arguments are swapped between the two calls, which is harmless because edit distance is
    // symmetric.
    EXPECT_EQ(p.distance(text), vocabtext::editDistance(text, pattern)) << pattern << " / " << text;
  }
  // A fixed value as well, since the loop above would also pass if both routines were wrong in the
  // same way.
  EXPECT_EQ(vocabtext::AsciiEditPattern("caf\u00E9").distance("cafe"), 1);
}

// A sequence cut short by the end of its bytes ended the decoding: "x\xE2a" lost its "a".
TEST(VocabularyTextTest, EachInvalidSequenceBecomesOneReplacementAndDecodingGoesOn) {
  // The literals are split before "a" because it is a hexadecimal digit and would otherwise be
  // read as part of the escape. A sequence that is valid but cut short gives one replacement for
  // all its bytes, while the overlong, surrogate and out-of-range forms give one for each byte.
  const std::pair<std::string, std::u32string> cases[] = {
      {"x\xE2" "a", U"x\uFFFDa"},
      {"\xE2\x82" "a", U"\uFFFDa"},
      {"\xE2\x82", U"\uFFFD"},
      {"\xE2\x82\xAC", U"\u20AC"},
      {"\x80x", U"\uFFFDx"},
      {"\xC0\x80", U"\uFFFD\uFFFD"},              // an overlong form is no character
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},      // nor a surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // nor beyond U+10FFFF
      {"\xF0\x9F\x98\x80!", U"\U0001F600!"},
      {"", U""},
  };
  for (const auto& [bytes, expected] : cases) {
    const std::vector<char32_t> scalars = vocabtext::scalars(bytes);
    // Copied into a u32string so that it can be compared with the expected literal; the bytes are
    // printed escaped because many of them are not valid UTF-8.
    EXPECT_EQ(std::u32string(scalars.begin(), scalars.end()), expected) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace vornic
