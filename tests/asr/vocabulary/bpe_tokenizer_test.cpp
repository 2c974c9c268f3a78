#include "vornic/asr/vocabulary/bpe_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"
#include "vornic/asr/vocabulary/ctc_tokenizer.h"

namespace vornic {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

std::string tokenizerJson(const nlohmann::json& vocab, const nlohmann::json& merges,
                          const nlohmann::json& added = nullptr) {
  nlohmann::json doc = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  if (!added.is_null()) doc["added_tokens"] = added;
  return doc.dump();
}

const nlohmann::json kHiVocab = {{"\u2581", 0}, {"h", 1}, {"i", 2}, {"\u2581h", 3}, {"\u2581hi", 4}};

TEST(BpeTokenizerTest, EncodingCases) {
  const auto hi = BpeTokenizer::fromJSON(tokenizerJson(kHiVocab, {"\u2581 h", "\u2581h i"}));
  EXPECT_THAT(hi->encode("Hi"), ElementsAre(4));
  EXPECT_THAT(hi->encode("Hi", true), ElementsAre(4));
  EXPECT_THAT(hi->encode(""), ElementsAre(0));  // the boundary piece alone

  // One pass merges every occurrence of the best pair; then no rule matches «aa a».
  const auto aa = BpeTokenizer::fromJSON(
      tokenizerJson({{"\u2581", 0}, {"a", 1}, {"aa", 2}, {"<unk>", 9}}, {"a a"}));
  EXPECT_THAT(aa->encode("aaa"), ElementsAre(0, 2, 1));

  // Two spaces keep two boundary pieces; the no-break space folds to a space under NFKC.
  const auto chars = BpeTokenizer::fromJSON(tokenizerJson(
      {{"\u2581", 0}, {"n", 1}, {"e", 2}, {"w", 3}, {"y", 4}, {"o", 5}, {"r", 6}, {"k", 7}, {"<unk>", 8}}, nlohmann::json::array()));
  EXPECT_THAT(chars->encode("New  York"), ElementsAre(0, 1, 2, 3, 0, 0, 4, 5, 6, 7));
  EXPECT_THAT(chars->encode("ne\u00A0w"), ElementsAre(0, 1, 2, 0, 3));
  EXPECT_THAT(chars->encode("nz"), ElementsAre(0, 1, 8));  // «z» is unknown

  // Added tokens come before the vocabulary; without "<unk>" anywhere, unknown is 0.
  const auto added = BpeTokenizer::fromJSON(tokenizerJson({{"\u2581", 5}, {"x", 6}}, nlohmann::json::array(),
                                                          {{{"content", "x"}, {"id", 42}}, {{"content", 3}}}));
  EXPECT_THAT(added->encode("xq"), ElementsAre(5, 42, 0));
}

TEST(BpeTokenizerTest, MergeRulesAreCutAtTheFirstSpaceAndBadOnesTakeNoRank) {
  const auto t = BpeTokenizer::fromJSON(
      tokenizerJson({{"\u2581", 0}}, {"a", "a ", "", "  a b", "a  b", "c d"}));
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(t->merges(), ElementsAre(Pair{"a", "b"}, Pair{"a", " b"}, Pair{"c", "d"}));
  // «c d» has rank 2 (not 5): with «a b» absent from the text only it matters.
  const auto ranked = BpeTokenizer::fromJSON(tokenizerJson(
      {{"\u2581", 0}, {"a", 1}, {"b", 2}, {"ab", 3}, {"ba", 4}}, {"x", "b a", "a b"}));
  // «▁aba»: «b a» (rank 0) wins over «a b» (rank 1) although «a b» comes first in the text.
  EXPECT_THAT(ranked->encode("aba"), ElementsAre(0, 1, 4));
}

TEST(BpeTokenizerTest, LoadErrors) {
  testing::TempDir dir;
  struct Case {
    std::string json;
    std::string description;
  };
  const Case cases[] = {
      {R"({"model": {"type": "WordPiece", "vocab": {}, "merges": []}})",
       "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE", "vocab": {}, "merges": [["a", "b"]]}})", "Missing required field: model.merges"},
      {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", "Missing required field: model.vocab"},
      {R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
      {R"({"model": []})", "Missing required field: model"},
      {R"([1, 2])", "Invalid JSON: Root is not a dictionary"},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir / "tokenizer.json", c.json);
    EXPECT_THAT([&] { BpeTokenizer::load(dir.path()); }, ThrowsMessage<BpeTokenizer::Error>(c.description)) << c.json;
    EXPECT_THAT([&] { CtcTokenizer::load(dir.path()); },
                ThrowsMessage<CtcTokenizer::Error>("Failed to initialize HuggingFace tokenizer: " + c.description));
  }
  // Not JSON at all: the reader's own error.
  testing::writeFile(dir / "tokenizer.json", "not json");
  EXPECT_THROW(BpeTokenizer::load(dir.path()), nlohmann::json::parse_error);
  EXPECT_THAT([&] { CtcTokenizer::load(dir.path()); },
              ThrowsMessage<CtcTokenizer::Error>(HasSubstr("Failed to initialize HuggingFace tokenizer: ")));

  // No added tokens is fine.
  testing::writeFile(dir / "tokenizer.json", tokenizerJson(kHiVocab, {"\u2581 h"}));
  EXPECT_TRUE(BpeTokenizer::load(dir.path())->addedTokens().empty());

  testing::TempDir empty;
  EXPECT_THAT([&] { BpeTokenizer::load(empty.path()); },
              ThrowsMessage<BpeTokenizer::Error>("tokenizer.json not found at " + (empty / "tokenizer.json").string()));
  EXPECT_THAT([&] { CtcTokenizer::load(empty.path()); },
              ThrowsMessage<CtcTokenizer::Error>("tokenizer.json not found at " + empty.path().string()));
}

TEST(BpeTokenizerTest, IdsOutsideTheLogitColumnsAreRefused) {
  // A negative id, or one that wrapped to negative (2^64 - 1 read as -1, the spotter's wildcard) or was
  // truncated to 32 bits (2^32 read as 0), used to be stored as a token id.
  struct Case {
    const char* where;  // "vocab" or "added"
    nlohmann::json id;
    bool accepted;
  };
  const Case cases[] = {
      {"vocab", 0, true},
      {"vocab", -1, false},
      {"vocab", 2147483647, true},
      {"vocab", 2147483648u, false},
      {"vocab", 18446744073709551615u, false},
      {"added", 0, true},
      {"added", -1, false},
      {"added", 2147483647, true},
      {"added", 4294967296u, false},
      {"added", 18446744073709551615u, false},
  };
  for (const auto& c : cases) {
    const bool inVocab = std::string(c.where) == "vocab";
    SCOPED_TRACE(std::string(c.where) + " id " + c.id.dump());
    const nlohmann::json vocab = inVocab ? nlohmann::json{{"x", c.id}} : nlohmann::json{{"x", 1}};
    const nlohmann::json added =
        inVocab ? nlohmann::json(nullptr) : nlohmann::json{{{"content", "<x>"}, {"id", c.id}}};
    const std::string json = tokenizerJson(vocab, nlohmann::json::array(), added);
    if (c.accepted) {
      const auto t = BpeTokenizer::fromJSON(json);
      EXPECT_EQ(inVocab ? t->vocab().at("x") : t->addedTokens().at("<x>"), c.id.get<int64_t>());
    } else {
      EXPECT_THAT([&] { BpeTokenizer::fromJSON(json); },
                  ThrowsMessage<BpeTokenizer::Error>(inVocab ? "Missing required field: model.vocab"
                                                             : "Missing required field: added_tokens"));
    }
  }
}

TEST(BpeTokenizerTest, DefaultFolderIsThe110MCacheFolder) {
  testing::TempDir data;
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(), data / "Vornic/Models/parakeet-ctc-110m-coreml");
  EXPECT_THROW(CtcTokenizer::load(), CtcTokenizer::Error);
}

}  // namespace
}  // namespace vornic
