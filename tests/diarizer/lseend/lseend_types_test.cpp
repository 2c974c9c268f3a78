// Metadata resolution, matrices and the progress record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/fixture_lseend.h"
#include "vornic/diarizer/lseend/lseend_types.h"

namespace vornic {
namespace {

using testing::LSEENDFixtureSpec;
using testing::lseendFixtureMetadata;

// Builds metadata by laying a few JSON edits over a working fixture and parsing the resulting
// text, so these tests go through the same decoding as a real metadata string. Decoding errors are
// therefore thrown from here, while `validate()` is a separate, later step that a test calls
// itself. The metadata tests use this for derived settings, for decoding, and for the limits that
// validation sets on sizes and rates. The matrix tests rely on values that count upwards, so an
// expected element can be worked out from its position. The progress tests send a record to JSON
// and back, then spoil one count at a time.
LSEENDModelMetadata metadataWith(nlohmann::json extra, int inputDim = 345) {
  LSEENDFixtureSpec spec;
  spec.inputDim = inputDim;
  spec.extraMetadata = std::move(extra);
  return LSEENDModelMetadata::fromJSON(lseendFixtureMetadata(spec).dump());
}

// Validation accepts `m`, or refuses it as invalid metadata with `needle` in its message.
void expectValidation(const LSEENDModelMetadata& m, bool accepted, const std::string& needle = "") {
  // With the default empty `needle`, `find` returns 0 for every message, so only the error kind is
  // checked. Pass a needle where it matters which rule refused.
  if (accepted) {
    EXPECT_NO_THROW(m.validate());
    return;
  }
  try {
    m.validate();
    ADD_FAILURE() << "accepted";
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidMetadata) << e.what();
    EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
  }
}

// Only the resolved values are read here and `validate()` is not called, so a case need not be
// consistent. The explicit settings give 10 x 160 x 5 = 8000 for a rate of 16000, which validation
// would refuse.
TEST(LSEENDMetadataTest, ResolvesDerivedSettings) {
  struct Case {
    const char* name;
    nlohmann::json extra;
    int inputDim;
    int64_t win, hop, fft, mels, context, subsampling;
  };
  // Numbers after `extra` follow the field order. Mels x (2 x context + 1) makes the input width:
  // 23 x 15 = 345, 200 / 40 = 5 gives context 2, and 161 / 7 gives 23 mels. The transform is the
  // next power of two that holds the window, and subsampling is 8000 / (10 x 80) = 10. At 1000
  // frames a second that quotient is 0.1, hence the floor of 1.
  const Case cases[] = {
      {"required keys only", nlohmann::json::object(), 345, 200, 80, 256, 23, 7, 10},
      {"one frame of 23 mels", nlohmann::json::object(), 23, 200, 80, 256, 23, 0, 10},
      {"context from n_mels", {{"n_mels", 40}}, 200, 200, 80, 256, 40, 2, 10},
      {"mels from context_recp", {{"context_recp", 3}}, 161, 200, 80, 256, 23, 3, 10},
      {"window 400 needs a 512 transform", {{"win_length", 400}}, 345, 400, 80, 512, 23, 7, 10},
      {"window 512 fits 512", {{"win_length", 512}}, 345, 512, 80, 512, 23, 7, 10},
      {"explicit settings win", {{"n_fft", 400}, {"hop_length", 160}, {"sample_rate", 16000}, {"subsampling", 5}},
       345, 200, 160, 400, 23, 7, 5},
      {"derived subsampling at least 1", {{"frame_hz", 1000.0}}, 345, 200, 80, 256, 23, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = metadataWith(c.extra, c.inputDim);
    EXPECT_EQ(m.resolvedWinLength(), c.win);
    EXPECT_EQ(m.resolvedHopLength(), c.hop);
    EXPECT_EQ(m.resolvedFFTSize(), c.fft);
    EXPECT_EQ(m.resolvedMelCount(), c.mels);
    EXPECT_EQ(m.resolvedContextRecp(), c.context);
    EXPECT_EQ(m.resolvedSubsampling(), c.subsampling);
  }
  // Context 7 x hop 80 + half of 256 + delay 3 x 10 x 80, in seconds at 8 kHz.
  EXPECT_DOUBLE_EQ(metadataWith(nlohmann::json::object()).streamingLatencySeconds(), (560.0 + 128 + 2400) / 8000);
  EXPECT_EQ(metadataWith({{"sample_rate", 16000}}).resolvedSampleRate(), 16000);
  EXPECT_EQ(metadataWith(nlohmann::json::object()).resolvedSampleRate(), 8000);
}

TEST(LSEENDMetadataTest, DecodingNamesTheMissingOrMistypedKey) {
  try {
    // A null counts as no usable value. The message has to quote the key, since that is what tells
    // a user which entry of the metadata to look at.
    metadataWith({{"conv_delay", nullptr}});
    FAIL();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidMetadata);
    EXPECT_NE(std::string(e.what()).find("\"conv_delay\""), std::string::npos) << e.what();
  }
  try {
    // The shapes given here hold one entry, so decoding has to notice the absent ones inside the
    // nested object and name the inner key, not just `state_shapes`.
    metadataWith({{"state_shapes", {{"enc_ret_kv", {1}}}}});
    FAIL();
  } catch (const LSEENDError& e) {
    EXPECT_NE(std::string(e.what()).find("\"enc_ret_scale\""), std::string::npos) << e.what();
  }
  // Digits inside a string are not converted. Text that is no JSON, and JSON that is no object,
  // must also arrive as LSEENDError, so that callers need not catch the JSON library's own
  // exceptions.
  EXPECT_THROW(metadataWith({{"input_dim", "345"}}), LSEENDError);
  EXPECT_THROW(LSEENDModelMetadata::fromJSON("not json"), LSEENDError);
  EXPECT_THROW(LSEENDModelMetadata::fromJSON("[1, 2]"), LSEENDError);
  // Whole numbers written as reals read as integers.
  EXPECT_EQ(metadataWith({{"input_dim", 345.0}}).inputDim, 345);
  // One beyond 64 bits used to be read as a wrapped negative number.
  EXPECT_EQ(metadataWith({{"encoder_dim", 9223372036854775807LL}}).encoderDim, 9223372036854775807LL);
  // 2^64 - 1 would become -1 in a signed 64-bit integer. The throw comes while decoding, without a
  // call to `validate()`.
  EXPECT_THROW(metadataWith({{"encoder_dim", 18446744073709551615ULL}}), LSEENDError);
}

TEST(LSEENDMetadataTest, ValidationRefusesSizesThatWouldMisallocate) {
  // Downloaded metadata used to go straight into allocations and divisions.
  const nlohmann::json huge = {{"enc_ret_kv", {int64_t{1} << 40, int64_t{1} << 40}}, {"enc_ret_scale", {1}},
                               {"enc_conv_cache", {1}}, {"dec_ret_kv", {1}}, {"dec_ret_scale", {1}}, {"top_buffer", {1}}};
  // Each case breaks the fixture in one respect. Where two keys are tied together both are
  // changed, as with `max_nspks` and `full_output_dim` at 0, so that their equality rule is not
  // what refuses the case.
  struct Case {
    const char* name;
    nlohmann::json extra;
  };
  // The spliced case asks for 40 x (2 x 7 + 1) = 600 values from an input of 345. In the
  // overflowing shape 2^40 x 2^40 is 2^80, which wraps to 0 in 64 bits, so a check made after the
  // multiplication would see a harmless size.
  const Case cases[] = {
      {"zero input_dim", {{"input_dim", 0}}},
      {"zero max_nspks", {{"max_nspks", 0}, {"full_output_dim", 0}}},
      {"full_output_dim unlike max_nspks", {{"full_output_dim", 5}}},
      {"negative conv_delay", {{"conv_delay", -1}}},
      {"zero frame_hz", {{"frame_hz", 0.0}}},
      {"zero hop", {{"hop_length", 0}}},
      {"negative mel count", {{"n_mels", -4}}},
      {"window beyond the transform", {{"win_length", 400}, {"n_fft", 256}}},
      {"spliced frame wider than input_dim", {{"n_mels", 40}, {"context_recp", 7}}},
      {"zero state dimension", {{"state_shapes", {{"enc_ret_kv", {1, 0}}, {"enc_ret_scale", {1}}, {"enc_conv_cache", {1}},
                                                   {"dec_ret_kv", {1}}, {"dec_ret_scale", {1}}, {"top_buffer", {1}}}}}},
      {"state shape overflowing", {{"state_shapes", huge}}},
      {"frame_hz x hop not finite", {{"frame_hz", 1e300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing is inside the try as well, so a case may be refused by decoding or by validation.
    // Both must report the same kind.
    try {
      metadataWith(c.extra).validate();
      ADD_FAILURE() << "accepted";
    } catch (const LSEENDError& e) {
      EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidMetadata) << e.what();
    }
  }
  EXPECT_NO_THROW(metadataWith(nlohmann::json::object()).validate());
  // Zero is legal for these two: no convolution delay and no real output tracks. Their lower bound
  // is 0, unlike `input_dim` or `hop_length`, where 0 is refused above.
  EXPECT_NO_THROW(metadataWith({{"conv_delay", 0}, {"real_output_dim", 0}}).validate());
}

TEST(LSEENDMetadataTest, FrameRateHopAndSubsamplingMustMakeTheSampleRate) {
  // The end of a stream is padded to round(frame_hz x seconds) x hop x subsampling samples:
  // frame_hz 10,000 used to pad 10 s of audio with 1.5 GB, hop 2^24 asked for 67 GB.
  struct Case {
    const char* name;
    nlohmann::json extra;
    bool accepted;
  };
  // Where subsampling is not given it is derived first, then the product is compared with the
  // rate. At 11 frames a second 8000 / 880 resolves to 9, and 11 x 80 x 9 = 7920 misses 8000. The
  // decimal rate gives 33.333333333 x 80 x 3, a hair under 8000, so the comparison needs a small
  // tolerance.
  const Case cases[] = {
      {"10 x 80 x 10 at 8 kHz", nlohmann::json::object(), true},
      {"12.5 x 160 x 8 at 16 kHz", {{"frame_hz", 12.5}, {"hop_length", 160}, {"sample_rate", 16000}}, true},
      {"a frame rate written in decimals", {{"frame_hz", 33.333333333}, {"subsampling", 3}}, true},
      {"frame_hz 10,000", {{"frame_hz", 10000.0}}, false},
      {"frame_hz 10^6", {{"frame_hz", 1e6}}, false},
      {"frame_hz one over", {{"frame_hz", 11.0}}, false},
      {"hop 2^24", {{"hop_length", 1 << 24}, {"win_length", 200}}, false},
      {"subsampling one over", {{"subsampling", 11}}, false},
      {"subsampling below", {{"subsampling", 9}}, false},
      {"a rate the frames do not divide", {{"frame_hz", 12.0}, {"hop_length", 160}, {"sample_rate", 16000}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The needle ties a refusal to this rule. Without it a case refused over, say, its window
    // length would pass unnoticed.
    expectValidation(metadataWith(c.extra), c.accepted, "frame_hz x hop_length x subsampling");
  }
}

TEST(LSEENDMetadataTest, ValidationBoundsWhatTheEngineAllocatesAndComputes) {
  // Sizes up to 2^28 values and rates, transforms and mel counts up to 2^31 used to pass: gigabytes of filter
  // bank, resampled audio, logits rows or state copies per step, and a latency product that overflowed.
  auto states = [](int64_t first, int64_t second, int64_t third, int64_t fourth) {
    // The last two tensors hold one value each, so the total is the sum of the four arguments plus
    // 2. That is why 3 x 2^24 + (2^24 - 2) lands exactly on 2^26 in the case below.
    return nlohmann::json{{"enc_ret_kv", {first}},  {"enc_ret_scale", {second}}, {"enc_conv_cache", {third}},
                          {"dec_ret_kv", {fourth}}, {"dec_ret_scale", {1}},      {"top_buffer", {1}}};
  };
  const int64_t tensor = int64_t{1} << 24;
  // Context 0 x hop 2^20 + 256 / 2 + delay x 2^20 x 2^20 must stay within 64 bits.
  const nlohmann::json slow = {{"hop_length", 1 << 20}, {"subsampling", 1 << 20}, {"context_recp", 0}, {"n_mels", 23},
                               {"frame_hz", 8000.0 / static_cast<double>(int64_t{1} << 40)}};
  // Takes `base` by value, so `slow` stays unchanged and can serve both latency cases.
  auto with = [](nlohmann::json base, const nlohmann::json& more) {
    base.update(more);
    return base;
  };
  struct Case {
    const char* name;
    nlohmann::json extra;
    int inputDim;
    bool accepted;
  };
  // Cases mostly come in pairs, one at the limit and one just past it. Tied settings move
  // together: 1025 mels come with an input of 1025, so splicing still fits. A window of 16385
  // needs a transform of 32768, beyond the 16384 allowed. For latency, (2^23 - 1) x 2^40 + 128
  // fits below 2^63, while 2^23 x 2^40 is 2^63 itself.
  const Case cases[] = {
      {"sample rate 192 kHz", {{"sample_rate", 192000}}, 345, true},
      {"sample rate above", {{"sample_rate", 192001}}, 345, false},
      {"target rate above", {{"target_sample_rate", 192001}}, 345, false},
      {"transform of 16384", {{"n_fft", 16384}}, 345, true},
      {"transform above", {{"n_fft", 16385}}, 345, false},
      {"window of 16384", {{"win_length", 16384}}, 345, true},
      {"window needing a larger transform", {{"win_length", 16385}}, 345, false},
      {"1024 mels", {{"n_mels", 1024}, {"context_recp", 0}}, 1024, true},
      {"more mels", {{"n_mels", 1025}, {"context_recp", 0}}, 1025, false},
      {"input of 2^20", {{"n_mels", 23}, {"context_recp", 0}}, 1 << 20, true},
      {"input above", {{"n_mels", 23}, {"context_recp", 0}}, (1 << 20) + 1, false},
      {"1024 tracks", {{"max_nspks", 1024}, {"full_output_dim", 1024}, {"real_output_dim", 1022}}, 345, true},
      {"more tracks", {{"max_nspks", 1025}, {"full_output_dim", 1025}, {"real_output_dim", 1023}}, 345, false},
      {"state tensor of 2^24", {{"state_shapes", states(tensor, 1, 1, 1)}}, 345, true},
      {"state tensor above", {{"state_shapes", states(tensor + 1, 1, 1, 1)}}, 345, false},
      {"state of 2^26 in all", {{"state_shapes", states(tensor, tensor, tensor, tensor - 2)}}, 345, true},
      {"state above in all", {{"state_shapes", states(tensor, tensor, tensor, tensor - 1)}}, 345, false},
      {"latency within 64 bits", with(slow, {{"conv_delay", (1 << 23) - 1}}), 345, true},
      {"latency overflowing", with(slow, {{"conv_delay", 1 << 23}}), 345, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = metadataWith(c.extra, c.inputDim);
    expectValidation(m, c.accepted);
    // Metadata that passes must also give a usable latency. A product that wrapped would typically
    // come out negative here.
    if (c.accepted) {
      EXPECT_GT(m.streamingLatencySeconds(), 0.0);
    }
  }
}

// Element (r, c) holds r x columns + c, so row 8 of a two-column matrix starts at 16. With 0 rows
// the values are empty but the column count is kept.
LSEENDMatrix counting(int64_t rows, int64_t columns) {
  std::vector<float> v(static_cast<size_t>(rows * columns));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return LSEENDMatrix(rows, columns, v);
}

TEST(LSEENDMatrixTest, ShapeChecksAndOperations) {
  try {
    LSEENDMatrix(2, 3, std::vector<float>(5));
    FAIL();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidMatrixShape);
    EXPECT_STREQ(e.what(), "Invalid LS-EEND matrix shape: Expected 6 values, received 5.");
  }
  try {
    // The sign has to be tested before the value count: -1 x 3 against no values is a count
    // mismatch too and would give the other message. `message()` is the bare detail, `what()`
    // above carries the prefix.
    LSEENDMatrix(-1, 3, {});
    FAIL();
  } catch (const LSEENDError& e) {
    EXPECT_EQ(e.message(), "Negative dimensions are not supported.");
  }
  const auto m34 = counting(3, 4);
  // A matrix with no rows but the right column count is the neutral start for collecting rows in a
  // loop.
  EXPECT_EQ(LSEENDMatrix::empty(4).appendingRows(m34), m34);
  EXPECT_EQ(m34.appendingRows(LSEENDMatrix::empty(4)), m34);
  EXPECT_EQ(m34.appendingRows(m34).rows(), 6);
  // Row 5 is row 2 of the second copy: 2 x 4 + 3 = 11.
  EXPECT_EQ(m34.appendingRows(m34)(5, 3), 11.0f);

  const auto m10 = counting(10, 2);
  // The range is half open and both ends are clamped to the matrix, so -5 becomes 0 and 20 becomes
  // 10.
  EXPECT_EQ(m10.slicingRows(-5, 2), counting(2, 2));
  const auto tail = m10.slicingRows(8, 20);
  EXPECT_EQ(tail.rows(), 2);
  EXPECT_EQ(tail(0, 0), 16.0f);
  const auto none = m10.slicingRows(4, 4);
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.columns(), 2);
  EXPECT_TRUE(none.isEmpty());

  // A negative width is clamped to 0 columns, yet the two rows remain. The shape is kept even when
  // no values are left.
  const auto cut = counting(2, 4).prefixingColumns(-1);
  EXPECT_EQ(cut.rows(), 2);
  EXPECT_EQ(cut.columns(), 0);
  EXPECT_EQ(counting(2, 4).prefixingColumns(9), counting(2, 4));
  // Values are stored row by row, so the second row's prefix starts at 4 and a plain cut of the
  // first four values would be wrong.
  EXPECT_EQ(counting(2, 4).prefixingColumns(2).values, (std::vector<float>{0, 1, 4, 5}));
  EXPECT_EQ(counting(0, 4).prefixingColumns(2).columns(), 2);

  EXPECT_EQ(m10.droppingFirstRows(8).values, (std::vector<float>{16, 17, 18, 19}));
  EXPECT_EQ(m10.droppingFirstRows(-3), m10);
  EXPECT_EQ(m10.droppingFirstRows(50).rows(), 0);
  EXPECT_EQ(counting(2, 3).rowMajorRows(), (std::vector<std::vector<float>>{{0, 1, 2}, {3, 4, 5}}));
  EXPECT_TRUE(LSEENDMatrix::empty(3).rowMajorRows().empty());

  // In float the sigmoid of 100 rounds to 1. That of -100 is about 4e-44, hence an absolute
  // tolerance instead of a relative one.
  const auto s = LSEENDMatrix(1, 3, {0.0f, 100.0f, -100.0f}).applyingSigmoid();
  EXPECT_FLOAT_EQ(s(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(s(0, 1), 1.0f);
  EXPECT_NEAR(s(0, 2), 0.0f, 1e-30);

  // The first and last columns are dropped, leaving columns 1 and 2 of four. When two columns
  // leave nothing between them the result is 0 x 0, so the row count is lost here, unlike with
  // `prefixingColumns`.
  EXPECT_EQ(counting(2, 4).croppingToRealTracks().values, (std::vector<float>{1, 2, 5, 6}));
  EXPECT_EQ(counting(2, 2).croppingToRealTracks().rows(), 0);
  EXPECT_EQ(counting(2, 2).croppingToRealTracks().columns(), 0);
}

TEST(LSEENDStreamingProgressTest, JSONRoundTrip) {
  // 3.125 is exact in binary, so the equality after the round trip does not hang on how decimals
  // are printed.
  const LSEENDStreamingProgress p{7, 3.125, 4, 31, true};
  const auto text = p.toJSON();
  const auto j = nlohmann::json::parse(text);
  // The key names are checked on their own, because a name changed in both writer and reader would
  // still survive the round trip.
  for (const char* key : {"chunkIndex", "bufferSeconds", "numFramesEmitted", "totalFramesEmitted", "flush"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(LSEENDStreamingProgress::fromJSON(text), p);
  EXPECT_THROW(LSEENDStreamingProgress::fromJSON("{\"chunkIndex\": 1}"), LSEENDError);
}

TEST(LSEENDStreamingProgressTest, CountsMustBeWholeNumbersOf64Bits) {
  // A count written as a fraction was cut to a whole number, and one beyond 64 bits wrapped or was converted
  // with undefined behaviour.
  const std::pair<nlohmann::json, bool> counts[] = {
      {9223372036854775807LL, true}, {9223372036854775808ULL, false}, {31.0, true}, {31.5, false}, {1e300, false},
  };
  for (const char* key : {"chunkIndex", "numFramesEmitted", "totalFramesEmitted"}) {
    for (const auto& [count, accepted] : counts) {
      // A fresh valid record for each try, so the count under test is the only thing wrong with
      // it.
      nlohmann::json j = nlohmann::json::parse(LSEENDStreamingProgress{7, 3.125, 4, 31, true}.toJSON());
      j[key] = count;
      if (accepted) {
        EXPECT_NO_THROW(LSEENDStreamingProgress::fromJSON(j.dump())) << key << " " << count;
        continue;
      }
      try {
        LSEENDStreamingProgress::fromJSON(j.dump());
        ADD_FAILURE() << key << " " << count << " accepted";
      } catch (const LSEENDError& e) {
        // The message must name the key that was spoiled, which also shows that no other field
        // caused the refusal.
        EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace vornic
