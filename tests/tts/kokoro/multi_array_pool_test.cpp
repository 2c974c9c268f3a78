/*
 * Checks the pool that lends out arrays and takes them back, kept apart by element type and shape.
 * Arrays move through rent and recycle, each with a flag that decides whether the contents are
 * zeroed, and pooledCount shows how many lie idle under one key.
 */
#include "vornic/tts/kokoro/multi_array_pool.h"

#include <gtest/gtest.h>

namespace vornic {
namespace {

using KokoroSynthesizer::MultiArrayKey;
using KokoroSynthesizer::MultiArrayKeyHash;
using KokoroSynthesizer::MultiArrayPool;
constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;

TEST(MultiArrayPoolTest, ReuseIsLastInFirstOutAndKeepsValuesUnlessCleared) {
  MultiArrayPool pool;
  MultiArray a = pool.rent({1, 4}, F32, false);
  MultiArray b = pool.rent({1, 4}, F32, false);
  // Both arrays are still on loan, so they must be distinct objects.
  EXPECT_FALSE(a.sameObject(b));
  a.data<float>()[0] = 1.5f;
  b.data<float>()[0] = 2.5f;
  pool.recycle(a, false);
  pool.recycle(b, false);
  MultiArray again = pool.rent({1, 4}, F32, false);
  EXPECT_TRUE(again.sameObject(b));
  EXPECT_EQ(again.data<float>()[0], 2.5f);
  EXPECT_EQ(pool.rent({1, 4}, F32, true).data<float>()[0], 0.0f);  // a, cleared on rent

  // The rent below does not clear, so the zero it finds in place of 9 can only come from clearing
  // on recycle.
  MultiArray c = pool.rent({1, 3}, I32, false);
  c.data<int32_t>()[2] = 9;
  pool.recycle(c, true);
  EXPECT_EQ(pool.rent({1, 3}, I32, false).data<int32_t>()[2], 0);

  // Empty arrays clear without touching memory.
  pool.recycle(pool.rent({0, 4}, F32, true), true);
  EXPECT_EQ(pool.pooledCount({0, 4}, F32), 1u);
}

TEST(MultiArrayPoolTest, KeysDifferByTypeAndShapeOrder) {
  EXPECT_FALSE(MultiArrayKey(F32, {1, 124}) == MultiArrayKey(I32, {1, 124}));
  EXPECT_FALSE(MultiArrayKey(F32, {1, 124}) == MultiArrayKey(F32, {124, 1}));
  // Equal keys must hash alike, or a hash table could miss an array stored under the same type and
  // shape.
  EXPECT_EQ(MultiArrayKeyHash()(MultiArrayKey(F32, {1, 2})), MultiArrayKeyHash()(MultiArrayKey(F32, {1, 2})));
  MultiArrayPool pool;
  pool.recycle(MultiArray({1, 124}, F32), false);
  EXPECT_EQ(pool.pooledCount({124, 1}, F32), 0u);
  EXPECT_EQ(pool.pooledCount({1, 124}, I32), 0u);
  EXPECT_EQ(pool.pooledCount({1, 124}, F32), 1u);
}

TEST(MultiArrayPoolTest, PreallocateTopsUpToTheCount) {
  MultiArrayPool pool;
  const struct {
    int have, count;
    // A surplus is kept (5 stays 5 for a count of 3), a shortfall is filled (1 becomes 3), and a
    // zero or negative count adds nothing.
    size_t after;
  } cases[] = {{5, 3, 5}, {1, 3, 3}, {2, 0, 2}, {2, -1, 2}, {0, 2, 2}};
  int shape = 1;
  for (const auto& c : cases) {
    // Each case gets a shape of its own, {1, 1} then {1, 2} and so on, so arrays left by earlier
    // cases do not affect its count.
    const std::vector<int64_t> s = {1, shape++};
    for (int i = 0; i < c.have; ++i) pool.recycle(MultiArray(s, F32), false);
    pool.preallocate(s, F32, c.count, true);
    EXPECT_EQ(pool.pooledCount(s, F32), c.after) << c.have << " " << c.count;
  }
}

}  // namespace
}  // namespace vornic
