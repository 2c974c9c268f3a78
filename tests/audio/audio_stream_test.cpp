#include "vornic/audio/audio_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/exit_into_a_destroyed_engine.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/guarded_child.h"

namespace vornic {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

std::vector<float> ramp(int n, float start = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(AudioStream, SizesAndFirstChunkWithoutOverlap) {
  AudioStream stream(1.0);
  EXPECT_EQ(stream.chunkSize(), 16000);
  EXPECT_EQ(stream.skipSize(), 16000);
  EXPECT_EQ(stream.capacity(), 32000);
  EXPECT_EQ(stream.overlapSize(), 0);
  stream.write(ramp(15999));
  EXPECT_FALSE(stream.hasNewChunk());
  stream.write(ramp(1, 16000));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, ramp(16000));
  EXPECT_EQ(chunk->chunkStartTime, 0.0);
  EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStream, StartSilentLeadsWithTheOverlapAsZeros) {
  AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent);
  stream.write(ramp(7999));
  EXPECT_FALSE(stream.hasNewChunk());
  stream.write(ramp(1, 8000));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->chunk.size(), 16000u);
  EXPECT_EQ(chunk->chunk[7999], 0.0f);
  EXPECT_EQ(chunk->chunk[8000], 1.0f);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.5);
}

TEST(AudioStream, RampUpGrowsChunksByOneStep) {
  AudioStream stream(1.0, 0.25, 3.0, Chunking::useFixedSkip, Startup::rampUpChunkSize);
  std::vector<std::pair<std::size_t, double>> seen;
  stream.bind([&](const std::vector<float>& chunk, double start) { seen.emplace_back(chunk.size(), start); });
  stream.write(ramp(20000));
  ASSERT_EQ(seen.size(), 5u);
  const std::size_t sizes[] = {4000, 8000, 12000, 16000, 16000};
  const double starts[] = {3.0, 3.0, 3.0, 3.0, 3.25};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i].first, sizes[i]) << i;
    EXPECT_DOUBLE_EQ(seen[i].second, starts[i]) << i;
  }
}

TEST(AudioStream, InvalidConfigurations) {
  struct Case {
    double duration;
    std::optional<double> skip;
    std::optional<double> capacity;
    AudioStreamError::Kind kind;
  };
  const Case cases[] = {
      {1.0, 0.0, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
      {1.0, 1.5, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
      {0.00001, std::nullopt, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
      {1.0, std::nullopt, 0.5, AudioStreamError::Kind::bufferTooSmall},
  };
  for (const auto& c : cases) {
    try {
      AudioStream stream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::startSilent, 16000, c.capacity);
      ADD_FAILURE() << c.duration;
    } catch (const AudioStreamError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  // Last values that pass: a step of the whole chunk, a capacity of exactly one chunk.
  EXPECT_NO_THROW(AudioStream(1.0, 1.0, 0, Chunking::useFixedSkip, Startup::startSilent, 16000, 1.0));
}

TEST(AudioStream, TimeStampsFillGapsAndOverwriteOverlaps) {
  AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk);
  stream.write(ramp(1000));
  // Ends 10 ms after the ring's end plus these samples: 160 zeros go first.
  stream.write(std::vector<float>(100, -1.0f), (1000 + 100 + 160) / 16000.0);
  // Ends exactly at the current end: overwrites the newest 100 samples.
  stream.write(std::vector<float>(100, 7.0f), 1260 / 16000.0);
  stream.write(std::vector<float>(16000 - 1260, 0.5f));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk[999], 1000.0f);
  EXPECT_EQ(chunk->chunk[1000], 0.0f);
  EXPECT_EQ(chunk->chunk[1159], 0.0f);
  EXPECT_EQ(chunk->chunk[1160], 7.0f);
  EXPECT_EQ(chunk->chunk[1259], 7.0f);
  EXPECT_EQ(chunk->chunk[1260], 0.5f);
}

// Before: a non-finite or huge time stamp went through llround and signed overflow and left
// the ring in a corrupt state.
TEST(AudioStream, RefusesTimeStampsThatAreNotFiniteOrOutOfRange) {
  AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk);
  stream.write(ramp(1000));
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, -1e300, 9007199254740992.0 / 16000.0}) {
    try {
      stream.write(std::vector<float>(10, -1.0f), bad);
      FAIL() << bad;
    } catch (const AudioStreamError& e) {
      EXPECT_EQ(e.kind(), AudioStreamError::Kind::invalidTimestamp) << bad;
    }
  }
  // A time from a wall clock (seconds since 1970) is fine and nothing before it was harmed.
  AudioStream wallClock(1.0, std::nullopt, 1.7e9, Chunking::useFixedSkip, Startup::waitForFullChunk);
  wallClock.write(ramp(16000), 1.7e9 + 1.0);
  auto first = wallClock.readChunkIfAvailable();
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->chunkStartTime, 1.7e9);
  stream.write(std::vector<float>(15000, 0.5f));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk[999], 1000.0f);
  EXPECT_EQ(chunk->chunk[1000], 0.5f);
  EXPECT_EQ(chunk->chunk.size(), 16000u);
}

TEST(AudioStream, MostRecentReadsOnlyTheNewestChunk) {
  AudioStream stream(1.0, 0.5, 0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000, 4.0);
  stream.write(ramp(48000));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk.front(), 32001.0f);
  EXPECT_EQ(chunk->chunk.back(), 48000.0f);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 2.0);
  EXPECT_FALSE(stream.readChunkIfAvailable());
  stream.write(ramp(8000, 48001));
  chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk.front(), 40001.0f);  // the kept overlap
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 2.5);
}

TEST(AudioStream, FixedSkipDropsTheOldestWhenTheWriterOutrunsTheReader) {
  AudioStream stream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk);  // capacity 1.5 s
  stream.write(ramp(64000));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  // Chunk times follow the dropped audio.
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, (64000 - 24000) / 16000.0);
  EXPECT_EQ(chunk->chunk.front(), 40001.0f);
}

TEST(AudioStream, FailingCallbackFailsTheWriteButKeepsTheSamples) {
  AudioStream stream(0.5, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk);
  stream.bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer gone"); });
  EXPECT_THROW(stream.write(ramp(8000 + 10)), std::runtime_error);
  stream.unbind();
  stream.write(ramp(7990, 8011));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk.front(), 8001.0f);  // the first chunk was taken by the failed delivery
}

TEST(AudioStream, CallbackMayUnbindItself) {
  AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
  int calls = 0;
  stream.bind([&](const std::vector<float>&, double) {
    ++calls;
    stream.unbind();
  });
  stream.write(ramp(8000));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stream.hasNewChunk());
  EXPECT_TRUE(stream.withChunkIfAvailable([](std::vector<float>& c, double) { EXPECT_EQ(c.size(), 1600u); }));
  auto size = stream.withChunkIfAvailable([](std::vector<float>& c, double) { return c.size(); });
  EXPECT_EQ(size, std::optional<std::size_t>(1600));
}

TEST(AudioStream, AsynchronousCallbackSeesEveryChunk) {
  std::atomic<int> calls{0};
  {
    AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 1.0);
    stream.bind(AudioStreamTaskPriority::utility, [&](const std::vector<float>& c, double) {
      if (c.size() == 1600) ++calls;
    });
    stream.write(ramp(8000));
  }  // the stream waits for its deliveries
  EXPECT_EQ(calls.load(), 5);
}

TEST(AudioStream, WritesPCMBuffersAtAnyRate) {
  AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk);
  AudioPCMBuffer buffer(AudioFormat{AudioCommonFormat::pcmFormatInt16, 48000, 2, true}, 4800);
  buffer.setFrameLength(4800);
  stream.write(buffer);
  ASSERT_TRUE(stream.readChunkIfAvailable());
  EXPECT_FALSE(stream.readChunkIfAvailable());
  AudioSampleBuffer noFormat;
  noFormat.numSamples = 10;
  EXPECT_THROW(stream.write(noFormat), AudioConverterError);
}

// A stream that lives for the program (destroyed by exit) while an asynchronous delivery is in
// its callback: exit from that callback, from main once the callback is under way (it returns
// soon after), or from a host whose callback waits for the lock the host exits holding. Before,
// the destructor waited for every delivery: for its own thread's (for ever), and for one held up
// by the exiting thread.
TEST(AudioStreamExitTest, AStreamDestroyedByExitLetsItsDeliveriesEnd) {
  enum class How { fromTheCallback, fromMain, fromAHostHoldingItsLock };
  for (const How how : {How::fromTheCallback, How::fromMain, How::fromAHostHoldingItsLock}) {
    for (int run = 0; run < 4; ++run) {
      const std::string key = std::string(how == How::fromTheCallback ? "exit from the callback"
                                          : how == How::fromMain      ? "exit from main"
                                                                      : "the host exits holding its lock") +
                              ", run " + std::to_string(run);
      const auto child = testing::runGuardedChild(
          key,
          [how]() -> std::string {
            static How exitHow = how;
            static std::atomic<bool> delivering{false};
            static std::atomic<bool> exitComes{false};
            static auto* hostLock = new std::mutex;
            static AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000,
                                      1.0);
            stream.bind(AudioStreamTaskPriority::utility, [](const std::vector<float>&, double) {
              if (delivering.exchange(true)) return;
              if (exitHow == How::fromTheCallback) std::exit(0);
              while (!exitComes.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              if (exitHow == How::fromAHostHoldingItsLock) std::lock_guard lock(*hostLock);
            });
            stream.write(ramp(1600));
            while (!delivering.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (exitHow == How::fromAHostHoldingItsLock) hostLock->lock();
            exitComes = true;
            std::exit(0);
          },
          std::chrono::seconds(60));
      EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
      if (child.finished) testing::expectEndedByExit(key, child);
    }
  }
}

// A program's writer whose callback is slow once the program quits: exit never waits for a write
// (it runs no model) and destroys the program-long stream meanwhile. Before, back from the callback,
// the write went on to read the next chunk from the destroyed stream.
TEST(AudioStreamExitTest, BackFromTheCallbackAWriteTouchesNothingOfTheDestroyedStream) {
  testing::expectNoThreadTouchesADestroyedEngine(
      "audio stream callback",
      [] {
        return std::function<void()>([] {
          static testing::InPages<AudioStream> stream(0.5);
          static const bool bound =
              (stream->bind([](const std::vector<float>&, double) { testing::slowOnceTheProgramQuits(); }), true);
          (void)bound;
          stream->write(std::vector<float>(16000, 0.1f));
        });
      },
      testing::kTheCallReturned);
}

}  // namespace
}  // namespace vornic
