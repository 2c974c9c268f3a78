#include "vornic/tts/text/phoneme_mapper.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace vornic {
namespace {

using Tokens = std::vector<std::string>;

const std::unordered_set<std::string>& voiceSet() {
  static const std::unordered_set<std::string> allowed = {"ʧ", "ʤ", "r", "t", "l", "ɑ", "a", "e", "o", "ɔ", "ɪ", "ʊ",
                                                          "i", "u", "ə", "æ", "ʌ", "ŋ", "ʃ", "ʒ", "θ", "ð", "s", "k"};
  return allowed;
}

TEST(PhonemeMapperTest, MapsPairsVariantsAndDropsTheRest) {
  struct Case {
    Tokens in, out;
  };
  const std::vector<Case> cases = {
      {{"t\u0361", "ʃ"}, {"ʧ"}},  // the tie bar attaches to the t
      {{"t", "ʃ"}, {"t", "ʃ"}},   // no pair when the first symbol is allowed
      {{"d", "ʒ"}, {"ʤ"}},
      {{"ɹ", "ɛ"}, {"r"}},
      {{"ɾ"}, {"t"}},
      {{"ɫ"}, {"l"}},
      {{"ɒ"}, {"ɑ"}},
      {{"a", "ɪ"}, {"a", "ɪ"}},
      {{"x", "y"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PhonemeMapper::mapIPA(c.in, voiceSet()), c.out);
}

TEST(PhonemeMapperTest, PassesOverTableEntriesWhoseTokenIsNotAllowed) {
  std::set<std::string> withoutTch(voiceSet().begin(), voiceSet().end());
  withoutTch.erase("ʧ");
  EXPECT_EQ(PhonemeMapper::mapIPA(Tokens{"t\u0361", "ʃ"}, withoutTch), Tokens{"ʃ"});
  // A pair that is itself a voice token is kept whole.
  std::set<std::string> withPair = {"aɪ"};
  EXPECT_EQ(PhonemeMapper::mapIPA(Tokens{"a", "ɪ"}, withPair), Tokens{"aɪ"});
  EXPECT_EQ(PhonemeMapper::ipaTable().size(), 32u);
}

}  // namespace
}  // namespace vornic
