#include "vornic/asr/additional/qwen3_generation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "tests/support/fixture_qwen3.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Qwen3RoPETest, TablesAndComputedRowsAgree) {
  Qwen3RoPE rope;
  const auto zero = rope.compute(0);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(zero.cos[i], 1.0f);
    EXPECT_EQ(zero.sin[i], 0.0f);
  }
  // Rows past the tables are computed, and the whole range with them.
  const auto range = rope.computeRange(510, 4);
  ASSERT_EQ(range.cos.size(), 4u * 128);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(range.cos[i], rope.cosTable()[510 * 128 + i]);
    EXPECT_EQ(range.sin[i], rope.sinTable()[510 * 128 + i]);
  }
  float cos[128], sin[128];
  rope.fill(513, cos, sin);
  for (int j = 0; j < 64; ++j) {
    const double angle = 513.0 / std::pow(1e6, 2.0 * j / 128.0);
    EXPECT_NEAR(range.cos[3 * 128 + j], std::cos(angle), 2e-4) << j;
    EXPECT_EQ(range.cos[3 * 128 + j + 64], range.cos[3 * 128 + j]);  // rotate-half layout
    EXPECT_EQ(cos[j], range.cos[3 * 128 + j]);
    EXPECT_EQ(sin[j + 64], range.sin[3 * 128 + j]);
  }
}

TEST(Qwen3GenerationTest, MasksAndArgmax) {
  const auto prefill = Qwen3Generation::createPrefillMask(3);
  EXPECT_EQ(prefill.shape(), (std::vector<int64_t>{1, 1, 3, 3}));
  EXPECT_EQ(prefill.floatAt({0, 0, 1, 1}), 0.0f);
  EXPECT_EQ(prefill.floatAt({0, 0, 1, 2}), -1e9f);
  EXPECT_EQ(prefill.floatAt({0, 0, 2, 0}), 0.0f);
  const auto decode = Qwen3Generation::createDecodeMask(7);
  EXPECT_EQ(decode.shape(), (std::vector<int64_t>{1, 1, 1, 7}));

  MultiArray scores({1, 1, 151936}, MultiArrayDataType::Float32);
  scores.setFloat(int64_t{151935}, 2.0f);
  scores.setFloat(int64_t{42}, 2.0f);
  EXPECT_EQ(Qwen3Generation::argmaxOfScores(scores), 42);
  // Before: fewer scores than the vocabulary were read past the end of the output.
  EXPECT_EQ(errorOf([] { Qwen3Generation::argmaxOfScores(MultiArray({1, 1, 1000}, MultiArrayDataType::Float32)); }),
            "Decoder failed: logits holds 1000 scores, expected at least 151936 (those of the last position first)");
  // Before: a NaN never won a comparison, so a broken step read silently as some token.
  scores.setFloat(int64_t{7}, std::nanf(""));
  EXPECT_EQ(errorOf([&] { Qwen3Generation::argmaxOfScores(scores); }), "Decoder failed: logits hold NaN");
}

// A scripted decoder and the sparse embedding table, loaded as the recogniser holds them.
class Qwen3GenerationFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("qwen3-gen");
    testing::writeFixtureQwen3Embeddings(dir_->path() / "e.bin", {500, 501, 198});
    weights_ = new std::shared_ptr<const EmbeddingWeights>(std::make_shared<EmbeddingWeights>(dir_->path() / "e.bin"));
  }
  static void TearDownTestSuite() {
    delete weights_;
    delete dir_;
  }

  Qwen3AsrModels modelsWith(const std::vector<int>& script, int logitsWidth = 151936) {
    const fs::path folder = dir_->path() / ("decoder-" + std::to_string(next_++) + ".mlmodelc");
    testing::writeFixtureQwen3Decoder(folder, script, logitsWidth);
    Qwen3AsrModels models;
    models.decoderStateful = Model::load(folder);
    models.embeddingWeights = *weights_;
    return models;
  }
  static std::vector<std::vector<float>> prompt(int64_t length) {
    return std::vector<std::vector<float>>(static_cast<size_t>(length), std::vector<float>(1024, 0.0f));
  }
  std::vector<int32_t> run(const Qwen3AsrModels& models, int64_t length, int64_t maxNewTokens) {
    return Qwen3Generation::generate(prompt(length), length, maxNewTokens, models, rope_, logger_);
  }

  static TempDir* dir_;
  static std::shared_ptr<const EmbeddingWeights>* weights_;
  static int next_;
  Qwen3RoPE rope_;
  AppLogger logger_ = AppLogger::systemLogOnly("Vornic", "Qwen3AsrManager");
};
TempDir* Qwen3GenerationFixture::dir_ = nullptr;
std::shared_ptr<const EmbeddingWeights>* Qwen3GenerationFixture::weights_ = nullptr;
int Qwen3GenerationFixture::next_ = 0;

TEST_F(Qwen3GenerationFixture, PositionsMasksAndTheCacheBudget) {
  // Each probe answers the positions cached before its call; masks and rotary rows are checked
  // by the fixture (marker ids otherwise), as is the cache never passing 512 positions.
  const auto probes = modelsWith({-1, -1, -1, -1, -1});
  EXPECT_EQ(run(probes, 509, 100), (std::vector<int32_t>{0, 509, 510}));  // budget 3
  EXPECT_EQ(run(probes, 511, 100), (std::vector<int32_t>{0}));            // budget 1: no decode call
  EXPECT_EQ(run(probes, 5, 2), (std::vector<int32_t>{0, 5}));             // maxNewTokens bounds it
  EXPECT_EQ(run(probes, 5, 2), run(probes, 5, 2));                        // a fresh state per call

  EXPECT_EQ(run(modelsWith({-2, -2}), 7, 3), (std::vector<int32_t>{7, 1}));  // prefill 7 positions, then 1
  EXPECT_EQ(run(modelsWith({-4}), 3, 3), (std::vector<int32_t>{800}));       // a tie goes to the lower id

  EXPECT_EQ(errorOf([&] { run(probes, 512, 10); }), "Generation failed: Prompt length 512 exceeds cache capacity 512");
  EXPECT_EQ(errorOf([&] { run(probes, 0, 10); }), "Generation failed: Empty prompt");
  // Before: a maxNewTokens of 0 was reported as a prompt too long for the cache.
  EXPECT_EQ(errorOf([&] { run(probes, 5, 0); }), "Generation failed: maxNewTokens must be at least 1, got 0");
  EXPECT_EQ(errorOf([&] { run(probes, 5, -3); }), "Generation failed: maxNewTokens must be at least 1, got -3");
}

TEST_F(Qwen3GenerationFixture, FeedsBackEachIdAndStopsAtEndTokens) {
  // -3 answers the id whose embedding row was fed in, plus one.
  EXPECT_EQ(run(modelsWith({500, -3, -3, 151643, 7}), 4, 50), (std::vector<int32_t>{500, 501, 502}));
  EXPECT_EQ(run(modelsWith({9, 151645, 7}), 4, 50), (std::vector<int32_t>{9}));

  testing::LogRecorder log;
  EXPECT_TRUE(run(modelsWith({151645, 7}), 4, 50).empty());
  EXPECT_TRUE(log.contains(AppLogger::Level::debug, "Prefill: "));
  EXPECT_TRUE(log.contains("s for 4 tokens"));
  EXPECT_FALSE(log.contains("Decode: "));
}

TEST_F(Qwen3GenerationFixture, ShortLogitsAreAClearError) {
  EXPECT_EQ(errorOf([&] { run(modelsWith({1}, 1000), 4, 5); }),
            "Decoder failed: logits holds 1000 scores, expected at least 151936 (those of the last position first)");
}

}  // namespace
}  // namespace vornic
