/*
 * Exercises aligned tensor allocation, the views, copies and feature providers built on it, and a
 * pool that recycles arrays by shape and type. Rows of multi-dimensional arrays are padded to
 * multiples of 16 elements, so tests compare logical order (floatAt, toFloatVector) with raw
 * storage (strides, data) to show that padding is neither read as data nor skipped wrongly. Arrays
 * are handles on shared storage: writes through a view reach its source, and sameObject tells a
 * reused buffer from a new one. Refusals are checked by error type, since the static helpers
 * report ANEMemoryError and the optimizer reports DiarizerError.
 */
#include "vornic/ml/ane_memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "vornic/diarizer/core/diarizer_error.h"
#include "vornic/ml/ml_array_cache.h"

namespace vornic {
namespace {

using Shape = std::vector<int64_t>;

TEST(ANEMemoryTest, PaddedStridesAndAllocationSizes) {
  struct Case {
    Shape shape;
    Shape strides;
    size_t bytes;
  };
  // Only the innermost dimension is padded, to a multiple of 16 elements, and the outer strides
  // build on the padded length. For {1, 3, 100}, 100 becomes 112, the next stride is 3 * 112 =
  // 336, and the storage is 1 * 336 * 4 = 1344 bytes. A one-dimensional {3} keeps stride 1, but
  // its 12 bytes round up to 64, which is also what a shape without dimensions gets.
  std::vector<Case> cases = {
      {{1, 3, 100}, {336, 112, 1}, 1344},
      {{2, 640}, {640, 1}, 5120},
      {{2, 3, 20}, {96, 32, 1}, 768},
      {{4, 32}, {32, 1}, 512},
      {{1, 10}, {16, 1}, 64},
      {{3}, {1}, 64},
      {{}, {}, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
    EXPECT_EQ(ANEMemoryUtils::alignedAllocationSize(c.shape, MultiArrayDataType::Float32), c.bytes);
  }
  auto a = ANEMemoryUtils::createAlignedArray({1, 10}, MultiArrayDataType::Float32, true);
  // Padding the size is not enough: the start address itself must be a multiple of 64 bytes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.dataPointer()) % 64, 0u);
  EXPECT_EQ(a.strides(), (Shape{16, 1}));
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Float16), 2u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Float64), 8u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Int32), 4u);
}

TEST(ANEMemoryTest, PoolReusesMatchingBuffersAndReplacesOthers) {
  ANEMemoryOptimizer optimizer;
  auto a = optimizer.getPooledBuffer("k", {4}, MultiArrayDataType::Float32);
  // A marker value: finding it again shows that the second request got the same storage, contents
  // included.
  a.setFloat(0, 7);
  auto same = optimizer.getPooledBuffer("k", {4}, MultiArrayDataType::Float32);
  EXPECT_TRUE(same.sameObject(a));
  EXPECT_EQ(same.floatAt(0), 7.0f);  // not cleared
  // A key holds one buffer. Asking for it with another shape, or below with another type, replaces
  // the buffer, and the new one starts at zero.
  auto other = optimizer.getPooledBuffer("k", {5}, MultiArrayDataType::Float32);
  EXPECT_FALSE(other.sameObject(a));
  EXPECT_EQ(other.floatAt(0), 0.0f);
  auto typed = optimizer.getPooledBuffer("k", {5}, MultiArrayDataType::Int32);
  EXPECT_FALSE(typed.sameObject(other));
  // Unlike getPooledBuffer, this replaces the buffer even when shape and type already match. The
  // test still holds the old one in typed, so the two can be told apart.
  optimizer.initializePooledBuffer("k", {5}, MultiArrayDataType::Int32);
  EXPECT_FALSE(optimizer.getPooledBuffer("k", {5}, MultiArrayDataType::Int32).sameObject(typed));
  optimizer.clearBufferPool();
  EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
  EXPECT_EQ(a.floatAt(0), 7.0f);  // arrays callers hold stay valid
}

TEST(ANEMemoryTest, OptimizedCopyClampsPadsAndChecksOffset) {
  ANEMemoryOptimizer optimizer;
  auto dst = optimizer.createAlignedArray({8}, MultiArrayDataType::Float32);
  std::vector<float> ten(10, 1.0f);
  // Ten values at offset 2 of an 8-element array leave room for six: the last four are dropped and
  // the two elements before the offset stay as they were.
  optimizer.optimizedCopy(ten, dst, 2, false);
  EXPECT_EQ(dst.toFloatVector(), (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1}));

  // Filling with 9 tells untouched elements from padded ones: three values at offset 2 fill
  // elements 2 to 4, padding zeroes 5 to 7, and 0 and 1 keep their 9.
  resetArray(dst, 9.0);
  std::vector<float> three = {1, 2, 3};
  optimizer.optimizedCopy(three, dst, 2, true);
  EXPECT_EQ(dst.toFloatVector(), (std::vector<float>{9, 9, 1, 2, 3, 0, 0, 0}));

  auto ints = optimizer.createAlignedArray({8}, MultiArrayDataType::Int32);
  // The float values are not converted for an Int32 destination: none of 1, 2, 3 arrives and all
  // eight elements read 0.
  optimizer.optimizedCopy(three, ints, 0, true);
  EXPECT_EQ(ints.toIntVector(), std::vector<int32_t>(8, 0));

  // Before: an offset past the end wrote outside the array.
  EXPECT_NO_THROW(optimizer.optimizedCopy(three, dst, 8, true));
  // Offset 8 equals the element count and is accepted as an empty range; 9 is the first offset
  // refused, even without padding.
  try {
    optimizer.optimizedCopy(three, dst, 9, false);
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
  }
}

TEST(ANEMemoryTest, OptimizerViewsCheckBounds) {
  ANEMemoryOptimizer optimizer;
  auto src = optimizer.createAlignedArray({512}, MultiArrayDataType::Float32);
  // Each element holds its own index, so a value read through a view tells which source element it
  // came from.
  for (int i = 0; i < 512; ++i) src.setFloat(i, static_cast<float>(i));
  // Offset 256 plus 256 elements ends exactly at 512, the last view that fits; offset 257 below
  // would need one element more.
  auto view = optimizer.createZeroCopyView(src, {256}, 256);
  EXPECT_EQ(view.floatAt(0), 256.0f);
  EXPECT_EQ(view.floatAt(255), 511.0f);
  view.setFloat(0, -1);
  EXPECT_EQ(src.floatAt(256), -1.0f);  // shares storage
  try {
    optimizer.createZeroCopyView(src, {256}, 257);
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(std::string(e.what()), "Array bounds exceeded for zero-copy view.");
  }
  // Before: padded strides of a 2-D view reached past the source although the count fitted.
  auto small = optimizer.createAlignedArray({20}, MultiArrayDataType::Float32);
  // The 20 elements match the source's count, but padded strides {16, 1} put the last one at 1 *
  // 16 + 9 = 25, past the end at 20.
  EXPECT_THROW(optimizer.createZeroCopyView(small, {2, 10}, 0), DiarizerError);
  EXPECT_THROW(optimizer.createZeroCopyView(src, {4}, -1), DiarizerError);
}

// Before: padded strides and allocation sizes were multiplied unchecked: an aligned array of
// 2^63 elements got 64 bytes of storage, and a view's element count overflowed.
TEST(ANEMemoryTest, ShapesBeyondWhatMemoryCanAddressAreRefused) {
  constexpr int64_t k2to40 = int64_t{1} << 40;
  constexpr int64_t k2to62 = int64_t{1} << 62;
  // Each case overflows at another step: the product of inner dimensions, rounding the innermost
  // one up to 16, or the outer dimension times the padded row. For {2^62, 2} the strides are a
  // harmless {16, 1}; only the total, 2^62 * 16 = 2^66 elements, is out of range.
  const std::vector<std::function<void()>> refused = {
      [] { ANEMemoryUtils::calculateOptimalStrides({2, k2to62, k2to62}); },
      [] { ANEMemoryUtils::calculateOptimalStrides({2, std::numeric_limits<int64_t>::max()}); },
      [] { ANEMemoryUtils::alignedAllocationSize({k2to62, 2}, MultiArrayDataType::Float32); },
      [] { ANEMemoryUtils::createAlignedArray({k2to62, 2}, MultiArrayDataType::Float32, false); },
      [] { ANEMemoryUtils::createAlignedArray({k2to40, k2to40}, MultiArrayDataType::Float32, false); },
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    try {
      refused[i]();
      ADD_FAILURE() << "case " << i << " accepted";
    } catch (const ANEMemoryError& e) {
      EXPECT_EQ(e.kind(), ANEMemoryError::Kind::invalidShape) << "case " << i;
    }
  }
  ANEMemoryOptimizer optimizer;
  auto src = optimizer.createAlignedArray({512}, MultiArrayDataType::Float32);
  EXPECT_THROW(optimizer.createAlignedArray({k2to62, 2}, MultiArrayDataType::Float32), DiarizerError);
  EXPECT_THROW(optimizer.createZeroCopyView(src, {k2to40, k2to40}, 0), DiarizerError);
  EXPECT_THROW(optimizer.createZeroCopyView(src, {2, k2to62}, 0), DiarizerError);
  // With zero strides every index lands on element 0, so the reach of the view fits any buffer.
  // The element count of 2^80 has to be checked on its own.
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(src, 0, {k2to40, k2to40}, Shape{0, 0}), ANEMemoryError);
}

TEST(ANEMemoryTest, UtilsViewsAndCopies) {
  auto src = ANEMemoryUtils::createAlignedArray({2, 20}, MultiArrayDataType::Float32, true);
  EXPECT_EQ(src.strides(), (Shape{32, 1}));
  // setFloat counts logical elements and skips the padding: value 20, the first of the second row,
  // is stored at raw position 32.
  for (int i = 0; i < 40; ++i) src.setFloat(i, static_cast<float>(i));
  auto dst = MultiArray({2, 20}, MultiArrayDataType::Float32);  // strides [20, 1]
  ANEMemoryUtils::strideAwareCopy(src, dst);
  EXPECT_EQ(dst.toFloatVector(), src.toFloatVector());
  // Raw position 20 is where the unpadded second row starts. Copying the bytes straight across
  // would have put padding there.
  EXPECT_EQ(dst.data<float>()[20], 20.0f);

  EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(src, MultiArray({2, 21}, MultiArrayDataType::Float32)), ANEMemoryError);
  EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(src, MultiArray({2, 20}, MultiArrayDataType::Int32)), ANEMemoryError);

  // The offset counts raw storage elements, padding included, so 32 is the start of the second
  // row, whose first value is 20.
  auto view = ANEMemoryUtils::createZeroCopyView(src, 32, {20}, std::nullopt);
  EXPECT_EQ(view.floatAt(0), 20.0f);
  // The source stores 2 * 32 = 64 elements, and 45 + 20 = 65 is one too many.
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(src, 45, {20}, std::nullopt), ANEMemoryError);
  // Before: strides reaching beyond the buffer passed the outer-extent check.
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(src, 0, {2, 20}, Shape{20, 3}), ANEMemoryError);
}

TEST(ANEMemoryTest, Float16ConversionFollowsPaddedRows) {
  auto src = ANEMemoryUtils::createAlignedArray({2, 20}, MultiArrayDataType::Float32, true);
  // Multiples of 0.5 up to 19.5 are exact in half precision, so the converted values can be
  // compared for equality.
  for (int i = 0; i < 40; ++i) src.setFloat(i, static_cast<float>(i) * 0.5f);
  auto half = ANEMemoryUtils::convertToFloat16(src);
  EXPECT_EQ(half.dataType(), MultiArrayDataType::Float16);
  EXPECT_EQ(half.toFloatVector(), src.toFloatVector());
  EXPECT_THROW(ANEMemoryUtils::convertToFloat16(MultiArray({2}, MultiArrayDataType::Int32)), ANEMemoryError);
}

TEST(ANEMemoryTest, ResetAndProviders) {
  auto f = MultiArray({3}, MultiArrayDataType::Float32);
  resetArray(f, 2.5);
  EXPECT_EQ(f.toFloatVector(), (std::vector<float>{2.5, 2.5, 2.5}));
  auto h = MultiArray({3}, MultiArrayDataType::Float16);
  // The value reaches only the Float32 array above: after the same call a Float16 array reads 0.
  resetArray(h, 2.5);
  EXPECT_EQ(h.toFloatVector(), (std::vector<float>{0, 0, 0}));
  prefetchToNeuralEngine(f);

  ZeroCopyFeatureProvider from({{"out", FeatureValue(f)}});
  // chain looks up one output and offers it under a new name. An output that is not there gives a
  // null pointer, not an exception, so callers must test the result.
  EXPECT_EQ(ZeroCopyFeatureProvider::chain(from, "nope", "in"), nullptr);
  auto chained = ZeroCopyFeatureProvider::chain(from, "out", "in");
  ASSERT_NE(chained, nullptr);
  EXPECT_TRUE(chained->multiArray("in").sameObject(f));
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"in"}));

  // The extra features also define "x", with another array; the chained output wins over it, while
  // "y" passes through.
  auto d = ZeroCopyDiarizerFeatureProvider::chain(from, "out", "x", {{"x", FeatureValue(h)}, {"y", FeatureValue(h)}});
  EXPECT_TRUE(d->multiArray("x").sameObject(f));
  EXPECT_TRUE(d->multiArray("y").sameObject(h));

  // Three waveforms and two masks give two providers: pairing stops at the shorter list.
  std::vector<MultiArray> waves(3, f), masks(2, h);
  auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
}

TEST(MLArrayCacheTest, PrewarmTakeReturnAndLimits) {
  MLArrayCache cache;
  using P = std::pair<Shape, MultiArrayDataType>;
  cache.prewarm({P{{1, 240000}, MultiArrayDataType::Float32}, P{{1}, MultiArrayDataType::Int32},
                 P{{2, 1, 640}, MultiArrayDataType::Float32}});
  EXPECT_EQ(cache.pooledCount({1, 240000}, MultiArrayDataType::Float32), 5u);
  EXPECT_EQ(cache.pooledCount({1}, MultiArrayDataType::Int32), 5u);
  auto window = cache.getArray({1, 240000}, MultiArrayDataType::Float32);
  EXPECT_EQ(cache.pooledCount({1, 240000}, MultiArrayDataType::Float32), 4u);
  window.setFloat(100, 3.0f);
  cache.returnArray(window);
  // Four other arrays of this shape are waiting in the pool, yet the one just returned comes back
  // first.
  auto again = cache.getArray({1, 240000}, MultiArrayDataType::Float32);
  EXPECT_TRUE(again.sameObject(window));
  EXPECT_EQ(again.floatAt(100), 0.0f);  // zeroed on return

  // With three keys the limit is 33 per key.
  std::vector<MultiArray> many;
  // Taking 34 empties the five prewarmed arrays and makes the rest new; on return the 34th is over
  // the limit and is dropped.
  for (int i = 0; i < 34; ++i) many.push_back(cache.getArray({1}, MultiArrayDataType::Int32));
  for (auto& a : many) cache.returnArray(a);
  EXPECT_EQ(cache.pooledCount({1}, MultiArrayDataType::Int32), 33u);

  // A new key lowers every key's limit but trims nothing.
  cache.returnArray(MultiArray({7}, MultiArrayDataType::Float32));
  EXPECT_EQ(cache.keyCount(), 4u);
  EXPECT_EQ(cache.pooledCount({1}, MultiArrayDataType::Int32), 33u);
  cache.clear();
  EXPECT_EQ(cache.keyCount(), 0u);
}

// Before: a dropped array still added its key (lowering every key's limit), and a borrowed
// view was pooled and could be handed out after its memory was gone.
TEST(MLArrayCacheTest, KeepsOnlyOwnedArraysAndMakesKeysOnlyWhenKeeping) {
  MLArrayCache cache(1);
  // The limit is worked out from the keys present before a return: one key leaves room for 1 array
  // per key, so {2} is still kept and becomes the second key.
  cache.returnArray(MultiArray({1}, MultiArrayDataType::Float32));
  cache.returnArray(MultiArray({2}, MultiArrayDataType::Float32));
  EXPECT_EQ(cache.keyCount(), 2u);
  // Two keys: the limit is 0 per key, so this one is dropped and leaves no key behind.
  cache.returnArray(MultiArray({3}, MultiArrayDataType::Float32));
  EXPECT_EQ(cache.keyCount(), 2u);
  EXPECT_EQ(cache.pooledCount({3}, MultiArrayDataType::Float32), 0u);

  MLArrayCache roomy;
  std::vector<float> memory(4, 1.0f);
  const auto view = MultiArray::borrowing(memory.data(), {4}, MultiArrayDataType::Float32, {1});
  EXPECT_FALSE(view.ownsStorage());
  roomy.returnArray(view);
  EXPECT_EQ(roomy.keyCount(), 0u);
  EXPECT_EQ(memory[0], 1.0f);  // not zeroed either: the memory is not the pool's
  // Same shape, type and strides as the view, so ownership alone decides that this one is kept.
  const auto owned = MultiArray({4}, MultiArrayDataType::Float32);
  EXPECT_TRUE(owned.ownsStorage());
  roomy.returnArray(owned);
  EXPECT_EQ(roomy.pooledCount({4}, MultiArrayDataType::Float32), 1u);
}

TEST(MLArrayCacheTest, PrewarmCounts) {
  MLArrayCache one;
  one.prewarm({{{4}, MultiArrayDataType::Float32}});
  EXPECT_EQ(one.pooledCount({4}, MultiArrayDataType::Float32), 5u);
  MLArrayCache many;
  std::vector<std::pair<Shape, MultiArrayDataType>> pairs;
  // With 101 keys the share of each falls to 0: prewarming still registers every key but leaves
  // its pool empty.
  for (int i = 1; i <= 101; ++i) pairs.push_back({{i}, MultiArrayDataType::Float32});
  many.prewarm(pairs);
  EXPECT_EQ(many.keyCount(), 101u);
  EXPECT_EQ(many.pooledCount({1}, MultiArrayDataType::Float32), 0u);
  EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
}

}  // namespace
}  // namespace vornic
