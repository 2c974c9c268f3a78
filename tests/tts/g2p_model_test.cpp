#include "vornic/tts/text/g2p_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fixture_g2p.h"
#include "tests/support/temp_dir.h"
#include "vornic/ml/model.h"

namespace vornic {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Tokens = std::vector<std::string>;

// A private home folder whose Kokoro model folder the test fills.
using G2PHome = testing::PrivateHome;

TEST(G2PModelTest, DecodesTheFixtureTableGreedily) {
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  testing::writeDefaultFixtureG2P(h.kokoro);
  G2PModel model;
  // The decoder emits "BAD" when position ids, causal mask or start id are wrong.
  EXPECT_EQ(model.phonemize("cat"), (Tokens{"c", "a", "t"}));
  EXPECT_EQ(model.phonemize("don't"), (Tokens{"d", "o", "n", "ʔ", "t"}));
  // "é" is not in the vocabulary: it goes in as the unknown id, which never becomes a token.
  EXPECT_EQ(model.phonemize("café"), (Tokens{"c", "a", "f"}));
  // An empty word is [start, end]; the decoder runs and gives the end id at once.
  EXPECT_EQ(model.phonemize(""), std::nullopt);
}

TEST(G2PModelTest, StopsAfterSixtyFourAppendedIds) {
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  testing::writeFile(h.kokoro / "g2p_vocab.json", testing::defaultFixtureG2PVocabJson());
  auto spec = testing::defaultFixtureG2PSpec();
  spec.table[2] = 4;  // the end id reads as "a": the decoder never ends
  testing::writeFixtureG2PModels(h.kokoro, spec);
  G2PModel model;
  auto tokens = model.phonemize("ab");
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 64u);
  EXPECT_EQ((*tokens)[0], "a");
  EXPECT_EQ((*tokens)[1], "b");
  EXPECT_EQ((*tokens)[63], "a");
}

TEST(G2PModelTest, ReadsVocabularyKeysAndSpecialIds) {
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  // Special ids moved to 5, 6, 7; multi-character grapheme keys and non-numeric phoneme keys
  // are ignored; ids without a phoneme entry are skipped.
  nlohmann::json vocab = {
      {"grapheme_to_id", {{"a", 10}, {"b", 11}, {"ab", 12}}},
      {"id_to_phoneme", {{"10", "A"}, {"x1", "X"}, {"+12", "Z"}}},
      {"bos_token_id", 5},
      {"eos_token_id", 6},
      {"unk_token_id", 7},
      {"other", "ignored"}};
  testing::writeFile(h.kokoro / "g2p_vocab.json", vocab.dump());
  testing::FixtureG2PSpec spec;
  spec.table = {0, 0, 0, 0, 0, 5, 6, 12, 0, 0, 10, 11, 12};  // unknown (7) comes out as 12
  spec.startId = 5;
  spec.badId = 1;
  spec.vocabSize = 16;
  testing::writeFixtureG2PModels(h.kokoro, spec);
  G2PModel model;
  // a -> 10 "A"; b -> 11 (no phoneme, skipped); "c" unknown -> 7 -> 12 "Z" via "+12".
  EXPECT_EQ(model.phonemize("abc"), (Tokens{"A", "Z"}));
  // Only ids without a phoneme entry: nothing.
  EXPECT_EQ(model.phonemize("bb"), std::nullopt);
}

TEST(G2PModelTest, RejectsMalformedVocabularies) {
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  testing::writeDefaultFixtureG2P(h.kokoro);
  const std::vector<std::string> bad = {
      R"([1, 2])",
      R"({"id_to_phoneme": {}})",
      R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {}})",
      R"({"grapheme_to_id": {"a": 4.5}, "id_to_phoneme": {}})",
      R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": 4}})",
      R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": []})",
  };
  for (const auto& text : bad) {
    testing::writeFile(h.kokoro / "g2p_vocab.json", text);
    G2PModel model;
    try {
      model.ensureModelsAvailable();
      ADD_FAILURE() << text;
    } catch (const G2PModel::G2PModelError& e) {
      EXPECT_EQ(e.kind(), G2PModel::G2PModelError::Kind::vocabLoadFailed);
      EXPECT_STREQ(e.what(), "Failed to load G2P g2p_vocab.json: invalid JSON structure") << text;
    }
  }
  testing::writeFile(h.kokoro / "g2p_vocab.json", "{not json");
  G2PModel model;
  EXPECT_THROW(model.ensureModelsAvailable(), nlohmann::json::parse_error);
}

TEST(G2PModelTest, SpecialIdsOutside32BitsAreRefused) {
  // A start, end or unknown id beyond 32 bits used to be dropped silently, leaving the default id in its place.
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  testing::writeDefaultFixtureG2P(h.kokoro);
  struct Case {
    const char* key;
    nlohmann::json id;
    bool accepted;
  };
  const Case cases[] = {
      {"bos_token_id", 2147483647, true},
      {"bos_token_id", 2147483648u, false},
      {"eos_token_id", -2147483648LL, true},
      {"eos_token_id", -2147483649LL, false},
      {"unk_token_id", 18446744073709551615u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.id.dump());
    nlohmann::json vocab = nlohmann::json::parse(testing::defaultFixtureG2PVocabJson());
    vocab[c.key] = c.id;
    testing::writeFile(h.kokoro / "g2p_vocab.json", vocab.dump());
    G2PModel model;
    if (c.accepted) {
      EXPECT_NO_THROW(model.ensureModelsAvailable());
      continue;
    }
    try {
      model.ensureModelsAvailable();
      ADD_FAILURE() << "accepted";
    } catch (const G2PModel::G2PModelError& e) {
      EXPECT_EQ(e.kind(), G2PModel::G2PModelError::Kind::vocabLoadFailed);
      EXPECT_EQ(std::string(e.what()), std::string("Failed to load G2P g2p_vocab.json: ") + c.key + " is outside 32 bits");
    }
  }
}

TEST(G2PModelTest, MissingFilesNameTheFileAndRecoverOnTheNextCall) {
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  G2PModel model;
  const auto vocabPath = h.kokoro / "g2p_vocab.json";
  try {
    model.phonemize("cat");
    FAIL();
  } catch (const G2PModel::G2PModelError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocabPath.string());
  }
  testing::writeDefaultFixtureG2P(h.kokoro);
  std::filesystem::remove_all(h.kokoro / "G2PDecoder.mlmodelc");
  try {
    model.phonemize("cat");
    FAIL();
  } catch (const G2PModel::G2PModelError& e) {
    EXPECT_EQ(e.kind(), G2PModel::G2PModelError::Kind::modelLoadFailed);
    EXPECT_EQ(std::string(e.what()), "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                                         (h.kokoro / "G2PDecoder.mlmodelc").string());
  }
  testing::writeDefaultFixtureG2P(h.kokoro);
  EXPECT_EQ(model.phonemize("cat"), (Tokens{"c", "a", "t"}));
}

TEST(G2PModelTest, LoadingFailureAnswersNothingOnlyUnderCI) {
  G2PHome h;
  {
    ScopedEnv ci("CI", "true");
    G2PModel model;
    EXPECT_EQ(model.phonemize("cat"), std::nullopt);
    EXPECT_THROW(model.ensureModelsAvailable(), G2PModel::G2PModelError);
  }
  {
    ScopedEnv ci("CI", nullptr);
    G2PModel model;
    EXPECT_THROW(model.phonemize("cat"), G2PModel::G2PModelError);
  }
  {
    // With CI set and the models present, inference runs as usual.
    ScopedEnv ci("CI", "1");
    testing::writeDefaultFixtureG2P(h.kokoro);
    G2PModel model;
    EXPECT_EQ(model.phonemize("at"), (Tokens{"a", "t"}));
  }
}

TEST(G2PModelTest, CorruptModelFailsWithTheLoadError) {
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  testing::writeDefaultFixtureG2P(h.kokoro);
  testing::writeFile(h.kokoro / "G2PEncoder.mlmodelc" / "model.pt", "garbage");
  G2PModel model;
  EXPECT_THROW(model.phonemize("cat"), ModelError);
}

TEST(G2PModelTest, ALongWordStaysWithinTheStepCap) {
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  testing::writeDefaultFixtureG2P(h.kokoro);
  G2PModel model;
  auto tokens = model.phonemize(std::string(10000, 'a'));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->size(), 64u);
}

}  // namespace
}  // namespace vornic
