/*
 * Checks the WAV bytes that AudioWAV::data builds from float samples: the 44-byte header, the
 * scaling to 16-bit values and the range of rates it accepts. The tests decode the little-endian
 * fields by hand, so a wrong offset or byte order shows up as a wrong number.
 */
#include "vornic/audio/audio_wav.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vornic {
namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened to unsigned first, since a byte of 128 or more shifted by 24 would
  // overflow int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

TEST(AudioWAV, EmptyListIsTheBareHeader) {
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
      0xC0, 0x5D, 0, 0,  // 24000
      0x80, 0xBB, 0, 0,  // 48000
      2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(AudioWAV::data({}, 24000), expected);
}

TEST(AudioWAV, NormalisesAndQuantises) {
  struct Case {
    std::vector<float> in;
    std::vector<std::int16_t> out;
  };
  // Samples are divided by the largest magnitude, then truncated toward zero: 0.25 / 0.5 * 32767 =
  // 16383.5 gives 16383. Silence has no peak to divide by and stays zero.
  const Case cases[] = {
      {{0.25f, -0.5f}, {16383, -32767}},
      {{0.0f, 0.0f, 0.0f}, {0, 0, 0}},
      {{0.001f}, {32767}},
      {{-1.0f, 1.0f, 0.5f}, {-32767, 32767, 16383}},
      {{-2.0f, 1.0f}, {-32767, 16383}},
  };
  for (const auto& c : cases) {
    const auto bytes = AudioWAV::data(c.in, 16000);
    ASSERT_EQ(bytes.size(), 44 + 2 * c.in.size());
    EXPECT_EQ(u32(bytes, 40), 2 * c.in.size());
    EXPECT_EQ(u32(bytes, 4), 36 + 2 * c.in.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(s16(bytes, 44 + 2 * i), c.out[i]) << i;
  }
}

TEST(AudioWAV, RateFieldsAreTruncated) {
  const auto bytes = AudioWAV::data(std::vector<float>{0.1f}, 22050.5);
  EXPECT_EQ(u32(bytes, 24), 22050u);
  // The byte rate is truncated after doubling: 22050.5 * 2 = 44101, not 2 * 22050 = 44100.
  EXPECT_EQ(u32(bytes, 28), 44101u);
}

TEST(AudioWAV, RatesOutsideTheFieldFail) {
  EXPECT_THROW(AudioWAV::data({}, 0), AudioWAVError);
  EXPECT_THROW(AudioWAV::data({}, -1), AudioWAVError);
  EXPECT_THROW(AudioWAV::data({}, 2147483648.0), AudioWAVError);
  EXPECT_NO_THROW(AudioWAV::data({}, 2147483647.0));
}

}  // namespace
}  // namespace vornic
