/*
 * Checks the vector helpers on inputs small enough to verify by hand, with most weight on the
 * edges: empty, zero, infinite and NaN values and mismatched sizes.
 */
#include "vornic/diarizer/core/vdsp_operations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vornic {
namespace {

TEST(VDSPOperationsTest, L2Normalize) {
  auto unit = VDSPOperations::l2Normalize({3, 4});
  ASSERT_EQ(unit.size(), 2u);
  EXPECT_FLOAT_EQ(unit[0], 0.6f);
  EXPECT_FLOAT_EQ(unit[1], 0.8f);
  EXPECT_EQ(VDSPOperations::l2Normalize({0, 0, 0}), (std::vector<float>{0, 0, 0}));
  EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());
  // A norm below the floor is scaled by 1 / floor, not by 1 / norm.
  auto tiny = VDSPOperations::l2Normalize({1e-13f});
  // The floor is 1e-12, so 1e-13 becomes 0.1 instead of 1.
  EXPECT_NEAR(tiny[0], 0.1f, 1e-6);
  // The NaN reaches the healthy second element through the shared norm.
  EXPECT_TRUE(std::isnan(VDSPOperations::l2Normalize({NAN, 1})[1]));
}

TEST(VDSPOperationsTest, LogSumExp) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(VDSPOperations::logSumExp({}), -inf);
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({0, 0}), std::log(2.0f));
  // exp(1000) overflows a float, so the result is finite only if the maximum is taken out before
  // exponentiating.
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({1000, 1000}), 1000 + std::log(2.0f));
  // Before: every element -inf gave NaN.
  EXPECT_EQ(VDSPOperations::logSumExp({-inf, -inf}), -inf);
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({-inf, 0}), 0.0f);
}

TEST(VDSPOperationsTest, MatrixVectorMultiply) {
  std::vector<float> x{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::vector<float>> m{{1, 0, 0, 0, 0, 0, 0, 1}, {0, 1, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}};
  // Row 0 picks 1 + 8 = 9, row 1 picks 2 + 3 = 5.
  EXPECT_EQ(VDSPOperations::matrixVectorMultiply(m, x), (std::vector<float>{9, 5, 0}));
  EXPECT_TRUE(VDSPOperations::matrixVectorMultiply({}, x).empty());
  EXPECT_EQ(VDSPOperations::matrixVectorMultiply({{}, {}}, {}), (std::vector<float>{0, 0}));
  EXPECT_THROW(VDSPOperations::matrixVectorMultiply({{1, 2}}, {1}), std::invalid_argument);
  // The first row fits, so every row's length has to be checked.
  EXPECT_THROW(VDSPOperations::matrixVectorMultiply({{1, 2}, {1}}, {1, 2}), std::invalid_argument);
}

}  // namespace
}  // namespace vornic
