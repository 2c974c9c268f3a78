/*
 * Exercises the tensor handling around a TDT decoding step: reading encoder frames in either axis
 * order, copying decoder projections into a prepared step array, mapping duration bins and looking
 * up the step arrays by feature name. The two fixture builders hold the same numbers in opposite
 * layouts, so one set of expected values serves both. Failure cases check the message as well as
 * the exception type, so rewording an error breaks these tests.
 */
#include "vornic/asr/parakeet/tdt_model_inference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/parakeet/tdt_decoder.h"
#include "vornic/ml/ane_memory.h"

namespace vornic {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// [1, hidden, frames] with value 1000 * frame + h.
MultiArray hiddenMajor(int hidden, int frames) {
  // The cast comes first so that the product is computed in size_t rather than int.
  std::vector<float> v(static_cast<size_t>(hidden) * frames);
  for (int h = 0; h < hidden; ++h)
    for (int f = 0; f < frames; ++f) v[static_cast<size_t>(h) * frames + f] = 1000.0f * f + h;
  return MultiArray::fromFloats(v, {1, hidden, frames});
}

// Same values as hiddenMajor with the last two axes swapped. For 1024 by 188, frame 149 with h
// 1023 sits at 149 * 1024 + 1023 = 153599 here, but at 1023 * 188 + 149 = 192473 there.
MultiArray timeMajor(int hidden, int frames) {
  std::vector<float> v(static_cast<size_t>(hidden) * frames);
  for (int f = 0; f < frames; ++f)
    for (int h = 0; h < hidden; ++h) v[static_cast<size_t>(f) * hidden + h] = 1000.0f * f + h;
  return MultiArray::fromFloats(v, {1, frames, hidden});
}

TEST(EncoderFrameViewTest, ReadsFramesWhateverTheLayout) {
  // Only 150 of the 188 stored frames are valid, and count() reports the valid length rather than
  // the axis size.
  EncoderFrameView a(hiddenMajor(1024, 188), 150, 1024);
  EXPECT_EQ(a.count(), 150);
  EXPECT_EQ(a.timeAxis(), 2);
  EXPECT_EQ(a.hiddenAxis(), 1);
  EncoderFrameView b(timeMajor(1024, 188), 150, 1024);
  EXPECT_EQ(b.timeAxis(), 1);

  // Into a padded [1, 1024, 1] step array: destination stride 16.
  MultiArray step = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MultiArrayDataType::Float32, true);
  int64_t stride = step.strides()[1];
  for (EncoderFrameView* view : {&a, &b}) {
    // Frame 149 is the last valid one. Its last value, 149000 + 1023 = 150023, is a whole number
    // below 2^24, so float holds it exactly and plain equality works.
    view->copyFrame(149, step.data<float>(), stride);
    EXPECT_EQ(step.floatAt({0, 0, 0}), 149000.0f);
    EXPECT_EQ(step.floatAt({0, 1023, 0}), 149000.0f + 1023);
  }
  EXPECT_EQ(EncoderFrameView(hiddenMajor(16, 16), 16, 16).timeAxis(), 2);  // both equal: hidden first
}

TEST(EncoderFrameViewTest, RefusesUnusableTensors) {
  struct Case {
    MultiArray array;
    int valid;
    std::string message;
  };
  // Each row departs in one respect from a usable float32 [1, 16, 4] with 4 valid frames.
  const Case cases[] = {
      {MultiArray({1, 16}, MultiArrayDataType::Float32), 4, "Invalid encoder output shape: [1, 16]"},
      {MultiArray({2, 16, 4}, MultiArrayDataType::Float32), 4, "Unsupported batch dimension: 2"},
      {MultiArray({1, 8, 4}, MultiArrayDataType::Float32), 4, "Encoder hidden size mismatch: [1, 8, 4], expected 16"},
      {MultiArray({1, 16, 4}, MultiArrayDataType::Float32), 0, "Encoder output has no frames"},
      {MultiArray({1, 16, 4}, MultiArrayDataType::Float16), 4, "Unsupported encoder output type: float16"},
  };
  for (const auto& c : cases)
    EXPECT_THAT([&] { EncoderFrameView(c.array, c.valid, 16); },
                ThrowsMessage<ASRError>("ASR processing failed: " + c.message));

  // Frame 3 exists in the tensor but lies past the 3 valid frames, so it must be refused just like
  // -1.
  EncoderFrameView view(hiddenMajor(16, 4), 3, 16);
  float out[16];
  for (int bad : {3, -1})
    EXPECT_THAT([&] { view.copyFrame(bad, out, 1); },
                ThrowsMessage<ASRError>(HasSubstr("Encoder frame index out of range: " + std::to_string(bad))));
  // INT_MAX is widened before adding 1, since the sum would overflow int.
  EXPECT_THAT([&] { view.copyFrame(0, out, static_cast<int64_t>(INT_MAX) + 1); },
              ThrowsMessage<ASRError>(HasSubstr("Destination stride exceeds supported range")));
}

TEST(DecoderProjectionTest, EitherLayoutFillsTheStepArray) {
  std::vector<float> values(640);
  for (int i = 0; i < 640; ++i) values[static_cast<size_t>(i)] = static_cast<float>(i);
  MultiArray step = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MultiArrayDataType::Float32, true);
  for (auto shape : {std::vector<int64_t>{1, 640, 1}, std::vector<int64_t>{1, 1, 640}}) {
    TdtModelInference::normalizeDecoderProjection(MultiArray::fromFloats(values, shape), step);
    EXPECT_EQ(step.toFloatVector(), values);
  }
  // Without a destination the call returns its own array, in [1, 640, 1] order even for a [1, 1,
  // 640] input.
  MultiArray made = TdtModelInference::normalizeDecoderProjection(MultiArray::fromFloats(values, {1, 1, 640}));
  EXPECT_EQ(made.shape(), (std::vector<int64_t>{1, 640, 1}));
  EXPECT_EQ(shapeString(made), "1x640x1");

  EXPECT_THAT([&] { TdtModelInference::normalizeDecoderProjection(MultiArray({1, 640, 2}, MultiArrayDataType::Float32), step); },
              ThrowsMessage<ASRError>(HasSubstr("Decoder projection time axis must be 1: [1, 640, 2]")));
  // The input is fine here. The destination also holds 640 elements, but in the wrong axis order,
  // so a matching element count is not enough.
  EXPECT_THAT(
      [&] {
        TdtModelInference::normalizeDecoderProjection(MultiArray::fromFloats(values, {1, 640, 1}),
                                                      MultiArray({1, 1, 640}, MultiArrayDataType::Float32));
      },
      ThrowsMessage<ASRError>(HasSubstr("Prepared decoder step shape mismatch: 1x1x640")));
  EXPECT_THAT([&] { TdtModelInference::normalizeDecoderProjection(MultiArray({1, 5, 1}, MultiArrayDataType::Float32), step); },
              ThrowsMessage<ASRError>(HasSubstr("Decoder projection hidden size mismatch: [1, 5, 1]")));
  EXPECT_THAT([&] { TdtModelInference::normalizeDecoderProjection(MultiArray({640}, MultiArrayDataType::Float32), step); },
              ThrowsMessage<ASRError>(HasSubstr("Invalid decoder projection rank: [640]")));
}

TEST(DurationMappingTest, BinsByIndex) {
  const std::vector<int> bins = {0, 1, 2, 3, 4};
  EXPECT_EQ(TdtDurationMapping::mapDurationBin(2, bins), 2);
  // Valid indexes are 0 to 4, so these are the nearest misses on either side.
  for (int bad : {5, -1})
    EXPECT_THAT([&] { TdtDurationMapping::mapDurationBin(bad, bins); },
                ThrowsMessage<ASRError>("ASR processing failed: Duration bin index out of range: " +
                                        std::to_string(bad)));
}

TEST(JointInputProviderTest, HandsOutTheSameArrays) {
  MultiArray e({1, 16, 1}, MultiArrayDataType::Float32);
  MultiArray d({1, 640, 1}, MultiArrayDataType::Float32);
  ReusableJointInputProvider provider(e, d);
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
  // Checks identity, not equal contents: values written into e or d later are visible through the
  // provider without rebuilding it.
  EXPECT_TRUE(provider.multiArray("encoder_step").sameObject(e));
  EXPECT_TRUE(provider.multiArray("decoder_step").sameObject(d));
  EXPECT_FALSE(provider.featureValue("other"));
}

// Decoder state allocation used to stop the process; it is an error for the caller now.
TEST(DecoderStateTest, AllocationFailureIsThrown) {
  // Only the start of the message is pinned; the text after the colon may vary.
  EXPECT_THAT([] { TdtDecoderState state(-1); },
              ThrowsMessage<ASRError>(HasSubstr("ASR processing failed: Failed to allocate decoder state: ")));
}

}  // namespace
}  // namespace vornic
