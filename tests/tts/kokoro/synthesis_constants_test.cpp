/*
 * Pins the fixed tables and error texts of speech synthesis to literal values, so an edit that
 * moves a voice, changes a bracket or rewords an error fails here. The tests share no state.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vornic/tts/shared/tts_constants.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic {
namespace {

TEST(TtsConstantsTest, VoicesInSpeakerIdOrder) {
  const auto& v = TtsConstants::availableVoices;
  // Must be the fatal form: the anchors below index up to 53, and a shorter list would be read
  // past its end.
  ASSERT_EQ(v.size(), 54u);
  const std::pair<size_t, const char*> anchors[] = {
      {0, "af_alloy"}, {3, "af_heart"},   {11, "am_adam"},  {20, "bf_alice"},   {28, "ef_dora"},
      {31, "ff_siwis"}, {32, "hf_alpha"}, {36, "if_sara"}, {38, "jf_alpha"},   {43, "pf_dora"},
      {46, "zf_xiaobei"}, {53, "zm_yunyang"}};
  for (const auto& [index, voice] : anchors) EXPECT_EQ(v[index], voice) << index;
  // The anchors cover only twelve positions; the set shows that no name is repeated anywhere in
  // the list.
  EXPECT_EQ(std::set<std::string_view>(v.begin(), v.end()).size(), 54u);
  EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart");
}

TEST(TtsConstantsTest, DelimitersAreTheSixBrackets) {
  std::string all;
  // Counting upwards collects the accepted characters in ASCII order, which is the order of the
  // expected string.
  for (char32_t c = 0; c < 128; ++c)
    if (TtsConstants::isDelimiterCharacter(c)) all += static_cast<char>(c);
  EXPECT_EQ(all, "()[]{}");
  EXPECT_EQ(TtsConstants::shortVariantGuardFrameCount * TtsConstants::kokoroFrameSamples, 2400);
  EXPECT_EQ(TtsConstants::shortVariantGuardThresholdSeconds * TtsConstants::audioSampleRate, 108000);
}

TEST(TTSErrorTest, DescriptionsAreThePrefixPlusTheMessage) {
  EXPECT_STREQ(TTSError::downloadFailed("").what(), "Download failed: ");
  EXPECT_STREQ(TTSError::processingFailed("").what(), "Processing failed: ");
  EXPECT_STREQ(TTSError::modelNotFound("x").what(), "Model x not found");
  EXPECT_STREQ(TTSError::corruptedModel("x").what(), "Model x is corrupted");
  // The argument is always set between "Model " and " not found", so a whole sentence passed as
  // the name yields this doubled wording.
  EXPECT_STREQ(TTSError::modelNotFound("Kokoro model not initialized").what(),
               "Model Kokoro model not initialized not found");
}

}  // namespace
}  // namespace vornic
