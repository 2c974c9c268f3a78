/*
 * Runs the grapheme-to-phoneme model on small fixture models written to a private home, and checks
 * the language table that picks its tag. A word goes in as the bytes of a language tag plus the
 * word, one id per byte; the output ids are turned back into bytes and then split into characters,
 * without spaces. The fixture's table and end id are altered to force odd outputs. An absent
 * answer (nullopt) and an empty list are different results, and the CI variable decides whether
 * missing models throw or give no answer.
 */
#include "vornic/tts/text/multilingual_g2p_model.h"

#include <gtest/gtest.h>

#include "tests/support/fixture_g2p.h"
#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Tokens = std::vector<std::string>;

using G2PHome = testing::PrivateHome;

// Ids 0 to 2 are not bytes, so byte values start at 3: 'a' (97) becomes 100 and 0xFF becomes 258.
// The unsigned parameter keeps bytes above 0x7F positive, as with 0xA9, which becomes 172.
int32_t byteId(unsigned char b) { return static_cast<int32_t>(b) + 3; }

TEST(MultilingualG2PLanguageTest, CodesPrefixesAndVoices) {
  struct Case {
    MultilingualG2PLanguage language;
    const char* code;
    const char* female;
    const char* male;
  };
  const std::vector<Case> cases = {
      {MultilingualG2PLanguage::americanEnglish, "eng-us", "af_heart", "am_adam"},
      {MultilingualG2PLanguage::britishEnglish, "eng-uk", "bf_emma", "bm_george"},
      {MultilingualG2PLanguage::spanish, "spa", "ef_dora", "em_alex"},
      {MultilingualG2PLanguage::french, "fra", "ff_siwis", "fm_x"},
      {MultilingualG2PLanguage::hindi, "hin", "hf_alpha", "hm_omega"},
      {MultilingualG2PLanguage::italian, "ita", "if_sara", "im_nicola"},
      {MultilingualG2PLanguage::japanese, "jpn", "jf_alpha", "jm_kumo"},
      {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", "pf_dora", "pm_alex"},
      {MultilingualG2PLanguage::mandarinChinese, "cmn", "zf_xiaoxiao", "zm_yunxi"},
  };
  // Stops the test on a mismatch, because the loop indexes allCases() by position; the order of
  // the languages is checked too.
  ASSERT_EQ(MultilingualG2PLanguage::allCases().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(MultilingualG2PLanguage::allCases()[i], c.language);
    EXPECT_EQ(c.language.rawValue(), c.code);
    EXPECT_EQ(c.language.charsiuCode(), c.code);
    EXPECT_EQ(c.language.prefix(), std::string("<") + c.code + ">: ");
    EXPECT_EQ(MultilingualG2PLanguage::fromRawValue(c.code), c.language);
    EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice(c.female), c.language);
    EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice(c.male), c.language);
  }
  // Case matters, and both of the first two letters must fit: "ax_voice" has a known language
  // letter, but x is neither f nor m.
  for (const char* voice : {"AF_heart", "x", "", "ax_voice", "éf"})
    EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice(voice), std::nullopt) << voice;
  // Two letters are enough; the underscore and the name after it are not needed.
  EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice("af"), MultilingualG2PLanguage::americanEnglish);
  // Codes match whole and exactly: no case folding, no trimming, no partial "eng".
  for (const char* code : {"SPA", "spa ", "", "eng"})
    EXPECT_EQ(MultilingualG2PLanguage::fromRawValue(code), std::nullopt) << code;
}

TEST(MultilingualG2PModelTest, SendsTheTaggedWordAsBytes) {
  G2PHome h;
  // Unset, so that missing models would throw here instead of giving an empty answer.
  ScopedEnv ci("CI", nullptr);
  auto spec = testing::defaultFixtureMultilingualG2PSpec();
  spec.echoPrefix = true;  // echo every input id back: the output shows exactly what was sent
  testing::writeFixtureMultilingualG2PModels(h.kokoro, spec);
  MultilingualG2PModel model;
  // The space of the tag is dropped from the answer; "!" would mark a bad mask or start id.
  EXPECT_EQ(model.phonemize("casa", MultilingualG2PLanguage::spanish),
            (Tokens{"<", "s", "p", "a", ">", ":", "c", "a", "s", "a"}));
}

TEST(MultilingualG2PModelTest, DecodesBytesIntoCharacters) {
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  testing::writeFixtureMultilingualG2PModels(h.kokoro, testing::defaultFixtureMultilingualG2PSpec());
  MultilingualG2PModel model;
  // "é" is two bytes in and two bytes out, one character in the answer.
  EXPECT_EQ(model.phonemize("café", MultilingualG2PLanguage::french), (Tokens{"c", "a", "f", "é"}));
  // A space inside the word is dropped as well, not only the one in the tag.
  EXPECT_EQ(model.phonemize("a b", MultilingualG2PLanguage::french), (Tokens{"a", "b"}));
  // Only the end id: nothing.
  EXPECT_EQ(model.phonemize("", MultilingualG2PLanguage::french), std::nullopt);
}

TEST(MultilingualG2PModelTest, OutputEdgeCases) {
  struct Case {
    const char* what;
    std::function<void(testing::FixtureMultilingualG2PSpec&)> change;
    std::string word;
    std::optional<Tokens> expected;
  };
  // In the first case "é" is the bytes C3 A9, and A9 now maps to the end id 1. Output stops after
  // C3, and the unfinished character voids the whole answer instead of leaving "caf". Spaces alone
  // still give a list, an empty one.
  const std::vector<Case> cases = {
      {"ends inside a multi-byte character", [](auto& s) { s.table[byteId(0xA9)] = 1; }, "café", std::nullopt},
      {"spaces only", [](auto& s) { for (auto& v : s.table) v = byteId(' '); }, "abc", Tokens{}},
      {"special and out-of-range ids are dropped",
       [](auto& s) {
         s.table[byteId('b')] = 2;
         // 280 lies above 258, the highest id a byte can have.
         s.table[byteId('c')] = 280;
       },
       "abcd", Tokens{"a", "d"}},
  };
  for (const auto& c : cases) {
    // Each case changes the model files themselves, so it gets a fresh home and a fresh model that
    // has loaded nothing yet.
    G2PHome h;
    ScopedEnv ci("CI", nullptr);
    auto spec = testing::defaultFixtureMultilingualG2PSpec();
    c.change(spec);
    testing::writeFixtureMultilingualG2PModels(h.kokoro, spec);
    MultilingualG2PModel model;
    EXPECT_EQ(model.phonemize(c.word, MultilingualG2PLanguage::italian), c.expected) << c.what;
  }
}

TEST(MultilingualG2PModelTest, StopsAfterOneHundredTwentyEightIds) {
  G2PHome h;
  ScopedEnv ci("CI", nullptr);
  auto spec = testing::defaultFixtureMultilingualG2PSpec();
  spec.endId = byteId('z');  // never the end id
  testing::writeFixtureMultilingualG2PModels(h.kokoro, spec);
  MultilingualG2PModel model;
  auto out = model.phonemize("xy", MultilingualG2PLanguage::japanese);
  ASSERT_TRUE(out);
  // With no end id coming, only the length limit stops decoding. Every output here is a one-byte
  // character, so 128 ids give 128 tokens: x, y, then the z that stands where the end would be.
  ASSERT_EQ(out->size(), 128u);
  EXPECT_EQ((*out)[0], "x");
  EXPECT_EQ((*out)[1], "y");
  EXPECT_EQ((*out)[127], "z");
}

TEST(MultilingualG2PModelTest, MissingModelsFailOrAnswerNothingUnderCI) {
  G2PHome h;
  testing::writeFixtureMultilingualG2PModels(h.kokoro, testing::defaultFixtureMultilingualG2PSpec());
  // Only the encoder is removed, so the error must name that file and its full path.
  std::filesystem::remove_all(h.kokoro / "MultilingualG2PEncoder.mlmodelc");
  {
    ScopedEnv ci("CI", nullptr);
    MultilingualG2PModel model;
    try {
      model.phonemize("casa", MultilingualG2PLanguage::spanish);
      FAIL();
    } catch (const MultilingualG2PError& e) {
      EXPECT_EQ(e.kind(), MultilingualG2PError::Kind::modelLoadFailed);
      EXPECT_EQ(std::string(e.what()),
                "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                    (h.kokoro / "MultilingualG2PEncoder.mlmodelc").string());
    }
  }
  {
    // An empty value still counts as CI being set; what matters is that the variable exists.
    ScopedEnv ci("CI", "");
    MultilingualG2PModel model;
    EXPECT_EQ(model.phonemize("casa", MultilingualG2PLanguage::spanish), std::nullopt);
    // Only phonemize() goes quiet under CI; asking for the models directly still throws.
    EXPECT_THROW(model.ensureModelsAvailable(), MultilingualG2PError);
    // The models appear: the next call loads them.
    testing::writeFixtureMultilingualG2PModels(h.kokoro, testing::defaultFixtureMultilingualG2PSpec());
    EXPECT_EQ(model.phonemize("si", MultilingualG2PLanguage::spanish), (Tokens{"s", "i"}));
  }
}

}  // namespace
}  // namespace vornic
