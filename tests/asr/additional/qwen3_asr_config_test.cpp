/*
 * Checks the fixed tables and texts of the Qwen3 configuration without loading a model. Languages
 * are looked up in two ways, one that ignores case and takes names too, and one that wants the
 * exact code; the first test runs the same inputs through both to keep the two apart. The
 * remaining tests walk the language table, map variants to repositories, and compare error texts
 * and end tokens with literals. No state is shared between the tests.
 */
#include "vornic/asr/additional/qwen3_asr_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

namespace vornic {
namespace {

using Language = Qwen3AsrConfig::Language;

TEST(Qwen3AsrConfigTest, LanguageFromCodeOrNameIgnoresCaseButRawValueIsExact) {
  struct Case {
    std::string input;
    std::optional<Language> from;
    std::optional<Language> raw;
  };
  // Both lookups must refuse "zh-CN", " en" and "eng": a region suffix is not cut off, a space is
  // not trimmed, and a longer form is not matched to "en".
  const Case cases[] = {
      {"YUE", Language::cantonese, std::nullopt},
      {"yue", Language::cantonese, Language::cantonese},
      {"Chinese", Language::chinese, std::nullopt},
      {"EN", Language::english, std::nullopt},
      {"ENGLISH", Language::english, std::nullopt},
      {"fil", Language::filipino, Language::filipino},
      {"FIL", Language::filipino, std::nullopt},
      {"Filipino", Language::filipino, std::nullopt},
      {"zh-CN", std::nullopt, std::nullopt},
      {"auto", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" en", std::nullopt, std::nullopt},
      {"eng", std::nullopt, std::nullopt},
      // Full Unicode lower-casing: the Kelvin sign lowers to an ASCII k.
      {"\u212Ao", Language::korean, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Language::from(c.input), c.from) << c.input;
    EXPECT_EQ(Language::fromRawValue(c.input), c.raw) << c.input;
  }
}

TEST(Qwen3AsrConfigTest, ThirtyLanguagesInTableOrderWithDistinctCodes) {
  const auto& all = Language::allCases();
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front().rawValue(), "zh");
  EXPECT_EQ(all[2].englishName(), "Cantonese");
  EXPECT_EQ(all[24].rawValue(), "fil");
  EXPECT_EQ(all.back().englishName(), "Romanian");
  // A set drops equal entries, so two rows that compare equal would leave fewer than 30.
  std::unordered_set<Language> seen(all.begin(), all.end());
  EXPECT_EQ(seen.size(), 30u);
  // Each row must be found again by its own code and by its own name; if two rows shared either,
  // one of them would come back as the other.
  for (Language language : all) {
    EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
    EXPECT_EQ(Language::from(language.englishName()), language);
  }
}

TEST(Qwen3AsrConfigTest, VariantsAndTheirRepositories) {
  EXPECT_EQ(Qwen3AsrVariant::fromRawValue("F32"), std::nullopt);
  EXPECT_EQ(Qwen3AsrVariant::fromRawValue("f32"), Qwen3AsrVariant::f32);
  EXPECT_EQ(Qwen3AsrVariant::fromRawValue("int8"), Qwen3AsrVariant::int8);
  ASSERT_EQ(Qwen3AsrVariant::allCases().size(), 2u);
  EXPECT_EQ(Qwen3AsrVariant::allCases()[0].rawValue(), "f32");
  EXPECT_EQ(Qwen3AsrVariant(Qwen3AsrVariant::f32).repo(), Repo::qwen3Asr);
  EXPECT_EQ(Qwen3AsrVariant(Qwen3AsrVariant::int8).repo(), Repo::qwen3AsrInt8);
}

TEST(Qwen3AsrConfigTest, ErrorTextsAndEndTokens) {
  EXPECT_STREQ(Qwen3AsrError::generationFailed("Models not loaded").what(), "Generation failed: Models not loaded");
  EXPECT_STREQ(Qwen3AsrError::invalidVocabulary().what(), "Invalid vocabulary file");
  EXPECT_STREQ(Qwen3AsrError::modelNotFound("vocab.json").what(), "Qwen3-ASR model not found: vocab.json");
  EXPECT_STREQ(Qwen3AsrError::encoderFailed("x").what(), "Audio encoder failed: x");
  EXPECT_STREQ(Qwen3AsrError::decoderFailed("y").what(), "Decoder failed: y");
  EXPECT_EQ(Qwen3AsrError::decoderFailed("y").kind(), Qwen3AsrError::Kind::decoderFailed);

  EXPECT_TRUE(Qwen3AsrConfig::isEosToken(151643));
  EXPECT_TRUE(Qwen3AsrConfig::isEosToken(151645));
  EXPECT_TRUE(Qwen3AsrConfig::isEosToken(Qwen3AsrConfig::imEndTokenId));
  // 151644 lies between the two end tokens, so a check written as a range from 151643 to 151645
  // would fail here.
  EXPECT_FALSE(Qwen3AsrConfig::isEosToken(151644));
}

}  // namespace
}  // namespace vornic
