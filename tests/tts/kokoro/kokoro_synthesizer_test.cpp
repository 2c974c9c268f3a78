#include "vornic/tts/kokoro/kokoro_synthesizer.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "tests/support/log_recorder.h"
#include "tests/tts/kokoro/kokoro_test_support.h"
#include "vornic/tts/kokoro/chunk_runner.h"
#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic {
namespace {

namespace KS = KokoroSynthesizer;
using testing::LogRecorder;
using Variant = ModelNames::TTS::Variant;

std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(VariantSelectionTest, PromotionAndCapacities) {
  const KS::TokenCapacities real{124, 512}, small{32, 64};
  struct Case {
    int n;
    std::optional<Variant> preference;
    KS::TokenCapacities caps;
    Variant expected;
  } cases[] = {
      {71, std::nullopt, real, Variant::fiveSecond},   {72, std::nullopt, real, Variant::fifteenSecond},
      {32, std::nullopt, small, Variant::fiveSecond},  {33, std::nullopt, small, Variant::fifteenSecond},
      {64, std::nullopt, small, Variant::fifteenSecond}, {124, Variant::fiveSecond, {124, 124}, Variant::fiveSecond},
      {2, Variant::fifteenSecond, {64, 64}, Variant::fifteenSecond},
  };
  for (const auto& c : cases) EXPECT_EQ(KS::selectVariant(c.n, c.preference, c.caps), c.expected) << c.n;

  LogRecorder log;
  KS::selectVariant(72, std::nullopt, real);
  EXPECT_TRUE(log.contains(AppLogger::Level::notice,
                           "Promoting chunk to Kokoro 15s variant: token count 72 exceeds short threshold=71 (short "
                           "capacity=124, long capacity=512)"));
  EXPECT_EQ(errorText([&] { KS::selectVariant(65, std::nullopt, small); }),
            "Processing failed: Chunk token count 65 exceeds supported capacities (short=32, long=64)");
  EXPECT_EQ(errorText([] { KS::selectVariant(33, Variant::fiveSecond, {32, 32}); }),
            "Processing failed: Chunk token count 33 exceeds 5s capacity 32");
}

TEST(VariantSelectionTest, UnknownPhonemesAreSkippedWithAWarningEach) {
  LogRecorder log;
  EXPECT_EQ(KS::phonemesToInputIds({"x", "y"}, {{"a", 5}}), (std::vector<int32_t>{0, 0}));
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Missing phoneme in vocab: 'x'"));
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Missing phoneme in vocab: 'y'"));
  EXPECT_EQ(KS::phonemesToInputIds({"a", "x", "a"}, {{"a", 5}}), (std::vector<int32_t>{0, 5, 5, 0}));
  EXPECT_EQ(KS::phonemesToInputIds({}, {}), (std::vector<int32_t>{0, 0}));
}

TEST(ChunkRunnerTest, ResultsKeepInputOrderWhenChunksFinishInReverse) {
  std::latch secondDone(1);
  std::mutex m;
  std::vector<size_t> finished;
  KS::runChunksConcurrently(2, 2, [&](size_t i, const std::atomic<bool>&) {
    if (i == 0) secondDone.wait();
    std::lock_guard lock(m);
    finished.push_back(i);
    if (i == 1) secondDone.count_down();
  });
  EXPECT_EQ(finished, (std::vector<size_t>{1, 0}));
}

TEST(ChunkRunnerTest, FirstErrorStopsTheRestAndIsRethrown) {
  std::atomic<int> started{0};
  std::latch firstStarted(1);
  EXPECT_THROW(KS::runChunksConcurrently(8, 2,
                                         [&](size_t i, const std::atomic<bool>& cancelled) {
                                           started++;
                                           if (i == 0) {
                                             firstStarted.wait();  // chunk 1 is running
                                             throw std::runtime_error("chunk 0 failed");
                                           }
                                           if (i == 1) {
                                             firstStarted.count_down();
                                             while (!cancelled.load()) std::this_thread::yield();
                                           }
                                         }),
               std::runtime_error);
  EXPECT_EQ(started.load(), 2);
  // Never wider than asked, and the threads carry the caller's context.
  std::atomic<int> running{0}, widest{0};
  auto cache = std::make_shared<KokoroModelCache>();
  KS::withModelCache(cache, [&] {
    KS::runChunksConcurrently(12, 3, [&](size_t, const std::atomic<bool>&) {
      const int now = ++running;
      int w = widest.load();
      while (now > w && !widest.compare_exchange_weak(w, now)) {
      }
      EXPECT_EQ(KS::requireModelCache(), cache);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
    });
  });
  EXPECT_LE(widest.load(), 3);
}

TEST(KokoroSynthesizerTest, NeedsTheFacadeContextBeforeTouchingModels) {
  testing::KokoroHome home;
  LogRecorder log;
  EXPECT_EQ(errorText([] { KS::synthesizeDetailed("hello", "af_heart", 1, std::nullopt, {}, false); }),
            "Processing failed: KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
            "withLexiconAssets(_:operation:).");
  EXPECT_FALSE(log.contains("Loaded Kokoro"));
}

}  // namespace
}  // namespace vornic
