#include "vornic/tts/kokoro/kokoro_synthesizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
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

TEST(ChunkRunnerTest, LanesRunSideBySideAndInOrderEach) {
  // Chunk 0 cannot finish before chunk 1 on the other lane has.
  std::latch secondDone(1);
  std::mutex m;
  std::vector<size_t> finished;
  KS::runChunks({0, 1}, [&](size_t i) {
    if (i == 0) secondDone.wait();
    std::lock_guard lock(m);
    finished.push_back(i);
    if (i == 1) secondDone.count_down();
  });
  EXPECT_EQ(finished, (std::vector<size_t>{1, 0}));

  // One lane: index order on one thread other than the caller's, with the caller's context.
  auto cache = std::make_shared<KokoroModelCache>();
  std::vector<size_t> order;
  std::set<std::thread::id> threads;
  KS::withModelCache(cache, [&] {
    KS::runChunks(std::vector<size_t>(6, 0), [&](size_t i) {
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      EXPECT_EQ(KS::requireModelCache(), cache);
    });
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_FALSE(KS::currentContext().modelCache);
}

TEST(ChunkRunnerTest, FirstErrorStopsTheRestAndIsRethrown) {
  std::atomic<int> started{0};
  std::latch secondStarted(1);
  EXPECT_THROW(KS::runChunks({0, 1, 0, 0, 0},
                             [&](size_t i) {
                               started++;
                               if (i == 1) secondStarted.count_down();
                               if (i == 0) {
                                 secondStarted.wait();
                                 throw std::runtime_error("chunk 0 failed");
                               }
                             }),
               std::runtime_error);
  EXPECT_EQ(started.load(), 2);  // chunks 2 to 4 wait behind chunk 0 and never start
  // The lanes are fine afterwards.
  started = 0;
  KS::runChunks({0, 1, 0}, [&](size_t) { started++; });
  EXPECT_EQ(started.load(), 3);
}

// Before, a lane served calls first come, first served: a one-chunk synthesis started beside a
// long one waited for every chunk the long one had queued.
TEST(ChunkRunnerTest, AShortCallBesideALongOneWaitsForAboutOneChunk) {
  constexpr size_t kLong = 20;
  std::atomic<size_t> longRan{0};
  std::latch firstLongRunning(1);
  std::jthread longCall([&] {
    KS::runChunks(std::vector<size_t>(kLong, 0), [&](size_t i) {
      if (i == 0) firstLongRunning.count_down();
      // Long enough that the short call is queued while this call still has most of its chunks.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      longRan++;
    });
  });
  firstLongRunning.wait();
  const size_t before = longRan.load();
  size_t atShortChunk = 0;
  KS::runChunks({0}, [&](size_t) { atShortChunk = longRan.load(); });
  longCall.join();
  EXPECT_EQ(longRan.load(), kLong);
  // The long chunk running when the short call came; the margin is for a slow scheduler only.
  EXPECT_LE(atShortChunk - before, 3u) << "long chunks run before the short call's chunk";
}

// Calls that take turns on one lane keep their own index order, and one that fails stops only
// its own chunks.
TEST(ChunkRunnerTest, CallsTakingTurnsKeepTheirOrderAndTheirErrors) {
  std::mutex m;
  std::vector<size_t> ranA, ranB;
  std::latch bStarted(1);
  std::jthread a([&] {
    KS::runChunks(std::vector<size_t>(6, 0), [&](size_t i) {
      if (i == 0) {
        bStarted.wait();
        // Most likely queued by now; the checks below hold however the calls interleave.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::lock_guard lock(m);
      ranA.push_back(i);
    });
  });
  std::string error;
  std::jthread b([&] {
    bStarted.count_down();
    try {
      KS::runChunks(std::vector<size_t>(6, 0), [&](size_t i) {
        {
          std::lock_guard lock(m);
          ranB.push_back(i);
        }
        if (i == 2) throw std::runtime_error("chunk 2 of b failed");
      });
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(ranA, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ranB, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(error, "chunk 2 of b failed");
}

// Before, each remaining chunk of a failed call still took a full turn behind every other call
// on the lane: beside three busy calls its error came three chunks late for each it had left.
TEST(ChunkRunnerTest, AFailedCallLeavesTheLanesAtOnce) {
  constexpr size_t kBusyCalls = 3, kBusyChunks = 40, kFailingChunks = 20;
  std::atomic<size_t> busyRan{0};
  std::latch allBusy(kBusyCalls);
  std::vector<std::jthread> busy;
  for (size_t c = 0; c < kBusyCalls; ++c)
    busy.emplace_back([&] {
      KS::runChunks(std::vector<size_t>(kBusyChunks, 0), [&](size_t i) {
        if (i == 0) allBusy.count_down();
        // Long enough that the failing call runs while the busy ones have most chunks left.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        busyRan++;
      });
    });
  allBusy.wait();
  const size_t before = busyRan.load();
  std::atomic<size_t> failingRan{0};
  EXPECT_THROW(KS::runChunks(std::vector<size_t>(kFailingChunks, 0),
                             [&](size_t i) {
                               failingRan++;
                               if (i == 0) throw std::runtime_error("chunk 0 failed");
                             }),
               std::runtime_error);
  const size_t during = busyRan.load() - before;
  busy.clear();
  EXPECT_EQ(failingRan.load(), 1u);
  EXPECT_EQ(busyRan.load(), kBusyCalls * kBusyChunks);
  // One turn of each busy call before the failing chunk, and room for a slow scheduler to wake
  // the caller; before, one more turn of each for every chunk it had left (some 60 in all).
  EXPECT_LE(during, 5 * kBusyCalls) << "busy chunks ran while the failed call waited";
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
