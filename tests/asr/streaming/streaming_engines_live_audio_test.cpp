// Both cache-aware engines fed as live audio arrives: buffers at other rates, pieces holding
// NaN or infinity, model outputs holding NaN, audio arriving while a model call is in progress,
// and callbacks while several threads drive one engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "tests/support/fixture_streaming_eou.h"
#include "tests/support/fixture_streaming_nemotron.h"
#include "tests/support/log_recorder.h"
#include "tests/support/model_gate.h"
#include "tests/support/temp_dir.h"
#include "tests/support/patience.h"
#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/asr/streaming/streaming_eou_asr_manager.h"
#include "vornic/asr/streaming/streaming_nemotron_asr_manager.h"
#include "vornic/audio/audio_converter.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;

// What the fixtures may be asked to do besides emitting one word per chunk.
struct FixtureOptions {
  bool gatedEncoder = false;
  // A chunk of digital silence makes a model output NaN.
  bool nonFiniteOnSilence = false;
};

// One engine over fixture models whose chunk k emits the word t<3(k+1)>, seen through the
// shared interface, with its buffer and chunk counters.
struct LiveEngine {
  std::string name;
  std::shared_ptr<StreamingAsrManager> engine;
  std::function<size_t()> buffered;
  std::function<int64_t()> chunks;
  size_t chunkSamples;
};

using MakeEngine = LiveEngine (*)(const fs::path& folder, FixtureOptions options);

LiveEngine makeEou(const fs::path& folder, FixtureOptions options) {
  testing::FixtureEouSpec spec;
  spec.melFrames = 129;
  spec.preCacheSize = 16;
  spec.encoderFrames = 16;
  spec.gatedEncoder = options.gatedEncoder;
  spec.nonFiniteOnSilence = options.nonFiniteOnSilence;
  spec.rules = {{0, 0, -1, 3}, {1, 0, -1, 6}, {2, 0, -1, 9}, {3, 0, -1, 12}};
  testing::writeFixtureEouModels(folder, spec);
  auto engine = std::make_shared<StreamingEouAsrManager>(ModelConfiguration{}, StreamingChunkSize::ms1280);
  engine->loadModels(folder);
  return {engine->displayName(), engine, [engine] { return engine->bufferedSampleCount(); },
          [engine] { return engine->processedChunks(); }, 20480};
}

LiveEngine makeNemotron(const fs::path& folder, FixtureOptions options) {
  testing::writeFixtureNemotronModels(folder, {.gatedEncoder = options.gatedEncoder,
                                               .nonFiniteOnSilence = options.nonFiniteOnSilence,
                                               .rules = {{0, 0, -1, 3}, {1, 0, -1, 6}, {2, 0, -1, 9}, {3, 0, -1, 12}}});
  auto engine = std::make_shared<StreamingNemotronAsrManager>();
  engine->loadModels(folder);
  return {engine->displayName(), engine, [engine] { return engine->bufferedSampleCount(); },
          [engine] { return engine->processedChunks(); }, 17920};
}

std::vector<float> tone(size_t n, double rate) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
  return out;
}

size_t wholeConversion(const std::vector<float>& samples, double rate) {
  return AudioConverter().resampleBuffer(AudioPCMBuffer::fromMonoFloats(samples, rate)).size();
}

// A recording at `rate` whose conversion in one piece gives exactly `target` samples at 16 kHz.
std::vector<float> recordingConvertingTo(size_t target, double rate) {
  auto n = static_cast<size_t>(static_cast<double>(target) * rate / 16000.0);
  while (wholeConversion(tone(n, rate), rate) < target) ++n;
  while (wholeConversion(tone(n, rate), rate) > target) --n;
  return tone(n, rate);
}

void feed(StreamingAsrManager& engine, const std::vector<float>& recording, double rate, size_t frames) {
  for (size_t at = 0; at < recording.size(); at += frames) {
    const size_t n = std::min(frames, recording.size() - at);
    engine.appendAudio(AudioPCMBuffer::fromMonoFloats({recording.data() + at, n}, rate));
  }
}

// One sample at the engines' own rate: it ends the converted stream before it, whose tail
// then counts as buffered.
AudioPCMBuffer nativeSample() { return AudioPCMBuffer::fromMonoFloats(std::vector<float>{0.1f}, 16000); }

class LiveAudioTest : public ::testing::TestWithParam<MakeEngine> {
 protected:
  LiveEngine make(FixtureOptions options = {}) { return GetParam()(dir_ / ("m" + std::to_string(++n_)), options); }
  testing::TempDir dir_;
  int n_ = 0;
};

// Before: every buffer was converted on its own, so 48 kHz audio lost and 44.1 kHz audio gained
// samples at every buffer.
TEST_P(LiveAudioTest, BuffersAtOtherRatesGiveTheSamplesOfTheWholeRecording) {
  LiveEngine e = make();
  SCOPED_TRACE(e.name);
  for (double rate : {48000.0, 44100.0}) {
    // Two chunks and one sample: the last chunk is decoded only if the stream's end arrives.
    const size_t target = 2 * e.chunkSamples + 1;
    const auto recording = recordingConvertingTo(target, rate);
    for (size_t frames : {size_t{512}, size_t{1024}, recording.size()}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz in pieces of " << frames);
      feed(*e.engine, recording, rate, frames);
      e.engine->appendAudio(nativeSample());
      EXPECT_EQ(e.buffered(), target + 1);
      e.engine->reset();
      EXPECT_EQ(e.buffered(), 0u);

      feed(*e.engine, recording, rate, frames);
      EXPECT_EQ(e.engine->finish(), "t3 t6 t9") << "finish() decodes the converter's tail too";
      EXPECT_EQ(e.chunks(), 3);
      EXPECT_EQ(e.buffered(), 0u);
      e.engine->reset();

      // reset() drops what the converter holds back.
      feed(*e.engine, recording, rate, frames);
      e.engine->reset();
      e.engine->appendAudio(nativeSample());
      EXPECT_EQ(e.buffered(), 1u);
      e.engine->reset();
    }
  }
}

// Before: NaN and infinity were buffered like any sample and went on into the models.
TEST_P(LiveAudioTest, NonFinitePiecesAreRefusedAndTheStreamGoesOn) {
  LiveEngine e = make();
  SCOPED_TRACE(e.name);
  for (double rate : {16000.0, 48000.0}) {
    std::vector<std::vector<float>> pieces;
    std::vector<float> clean;
    for (int k = 0; k < 6; ++k) {
      pieces.push_back(tone(3000 + 7 * static_cast<size_t>(k), rate));
      clean.insert(clean.end(), pieces.back().begin(), pieces.back().end());
    }
    const size_t expected = wholeConversion(clean, rate) + 1;
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << bad);
      for (int k = 0; k < 6; ++k) {
        if (k == 3) {
          auto spoiled = pieces[2];
          spoiled[100] = bad;
          const size_t before = e.buffered();
          try {
            e.engine->appendAudio(AudioPCMBuffer::fromMonoFloats(spoiled, rate));
            ADD_FAILURE() << "the piece was taken";
          } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
          }
          EXPECT_EQ(e.buffered(), before);
        }
        e.engine->appendAudio(AudioPCMBuffer::fromMonoFloats(pieces[static_cast<size_t>(k)], rate));
      }
      e.engine->appendAudio(nativeSample());
      EXPECT_EQ(e.buffered(), expected) << "the stream is the clean recording";
      e.engine->finish();
      EXPECT_EQ(static_cast<size_t>(e.chunks()), (expected + e.chunkSamples - 1) / e.chunkSamples);
      e.engine->reset();
    }
  }
}

// Before: a NaN in a model output was decoded as if it were speech, with no error; then the
// chunk stayed buffered and was decoded again, with the same caches, on every later call: each
// call and finish() failed while audio piled up behind it.
TEST_P(LiveAudioTest, NonFiniteModelOutputDropsItsChunkAndTheStreamGoesOn) {
  LiveEngine e = make({.nonFiniteOnSilence = true});
  SCOPED_TRACE(e.name);
  testing::LogRecorder log;
  const auto speech = AudioPCMBuffer::fromMonoFloats(tone(e.chunkSamples, 16000), 16000);
  for (int k = 0; k < 2; ++k) {
    e.engine->appendAudio(speech);
    e.engine->processBufferedAudio();
  }
  e.engine->appendAudio(AudioPCMBuffer::fromMonoFloats(std::vector<float>(e.chunkSamples, 0.0f), 16000));
  try {
    e.engine->processBufferedAudio();
    ADD_FAILURE() << "the chunk was decoded";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    EXPECT_THAT(error.message(), ::testing::HasSubstr("NaN or infinity"));
  }
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Chunk 2 dropped without tokens"));
  EXPECT_EQ(e.chunks(), 3) << "the chunk counts, without tokens";
  EXPECT_EQ(e.buffered(), 0u);

  for (int k = 0; k < 20; ++k) {
    e.engine->appendAudio(speech);
    EXPECT_NO_THROW(e.engine->processBufferedAudio()) << "chunk " << k << " after";
    EXPECT_EQ(e.buffered(), 0u);
  }
  EXPECT_EQ(e.chunks(), 23);
  // The fixture counts chunks from the caches it is given: its words start over once they do.
  EXPECT_EQ(e.engine->getPartialTranscript(), "t3 t6 t3 t6 t9 t12");
  e.engine->appendAudio(AudioPCMBuffer::fromMonoFloats(tone(1000, 16000), 16000));
  EXPECT_EQ(e.engine->finish(), "t3 t6 t3 t6 t9 t12");
  EXPECT_EQ(e.chunks(), 24);
  EXPECT_EQ(e.buffered(), 0u);
}

// Before: finish() threw at the dropped chunk with the rest of the stream still buffered and its
// tokens kept, so the next stream's transcript began with this one's words.
TEST_P(LiveAudioTest, NonFiniteModelOutputInsideFinishEndsTheStreamAllTheSame) {
  LiveEngine e = make({.nonFiniteOnSilence = true});
  SCOPED_TRACE(e.name);
  testing::LogRecorder log;
  const auto speech = AudioPCMBuffer::fromMonoFloats(tone(e.chunkSamples, 16000), 16000);
  const auto silence = AudioPCMBuffer::fromMonoFloats(std::vector<float>(e.chunkSamples, 0.0f), 16000);
  for (const auto* piece : {&speech, &speech, &silence, &speech, &speech}) e.engine->appendAudio(*piece);
  e.engine->appendAudio(AudioPCMBuffer::fromMonoFloats(tone(1000, 16000), 16000));
  // The chunks after the dropped one start from fresh caches, so the fixture's words start over.
  EXPECT_EQ(e.engine->finish(), "t3 t6 t3 t6 t9") << "the drop is reported by the warning";
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Chunk 2 dropped without tokens"));
  EXPECT_EQ(e.buffered(), 0u);
  EXPECT_EQ(e.chunks(), 6);
  EXPECT_EQ(e.engine->getPartialTranscript(), "");

  e.engine->appendAudio(speech);
  EXPECT_EQ(e.engine->finish(), "t12") << "the next stream starts clean";
}

// Before: a call gave up one chunk and failed, leaving the rest buffered: with a model that fails
// on every chunk the buffer grew by two chunks a call.
TEST_P(LiveAudioTest, AModelFailingOnEveryChunkKeepsTheBufferBounded) {
  LiveEngine e = make({.nonFiniteOnSilence = true});
  SCOPED_TRACE(e.name);
  testing::LogRecorder log;
  const auto silence = AudioPCMBuffer::fromMonoFloats(std::vector<float>(3 * e.chunkSamples, 0.0f), 16000);
  for (int call = 1; call <= 5; ++call) {
    e.engine->appendAudio(silence);
    try {
      e.engine->processBufferedAudio();
      ADD_FAILURE() << "call " << call << " reported no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_THAT(error.message(), ::testing::HasSubstr("NaN or infinity"));
    }
    EXPECT_EQ(e.buffered(), 0u) << "call " << call;
    EXPECT_EQ(e.chunks(), 3 * call);
  }
  EXPECT_TRUE(log.contains(AppLogger::Level::warning, "Chunk 14 dropped without tokens"));

  e.engine->appendAudio(AudioPCMBuffer::fromMonoFloats(std::vector<float>(1000, 0.0f), 16000));
  EXPECT_EQ(e.engine->finish(), "");
  EXPECT_EQ(e.buffered(), 0u) << "one finish() ends the stream";
  EXPECT_EQ(e.chunks(), 16);
  e.engine->appendAudio(AudioPCMBuffer::fromMonoFloats(tone(e.chunkSamples, 16000), 16000));
  EXPECT_EQ(e.engine->finish(), "t3");
}

// Before: each thread delivered its chunk's partial once it had let the engine go, so an older
// partial could arrive after a newer one and a live caption ended on stale text.
TEST_P(LiveAudioTest, TwoThreadsDrivingOneEngineSeeItsPartialsInChunkOrder) {
  LiveEngine e = make();
  SCOPED_TRACE(e.name);
  const auto speech = AudioPCMBuffer::fromMonoFloats(tone(e.chunkSamples, 16000), 16000);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::promise<void> stopping;
  std::future<std::string> stopped;
  // A caption that takes its time to show a text: the event is recorded once it is shown.
  e.engine->setPartialTranscriptCallback([&](const std::string& text) {
    std::unique_lock lock(mutex);
    if (text == "t3") {
      // The first partial is still in delivery while another thread stops the stream: a
      // worker's processBufferedAudio() and finish() on stop.
      stopped = std::async(std::launch::async, [&] {
        e.engine->appendAudio(speech);
        std::string final = e.engine->finish();
        std::lock_guard guard(mutex);
        events.push_back("final: " + final);
        changed.notify_all();
        return final;
      });
      // Long enough for the newer partial to overtake this one, unless delivery keeps the order.
      changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return !events.empty(); });
    }
    events.push_back(text);
    changed.notify_all();
  });
  e.engine->appendAudio(speech);
  e.engine->processBufferedAudio();
  ASSERT_TRUE(stopped.valid());
  EXPECT_EQ(stopped.get(), "t3 t6");
  EXPECT_THAT(events, ::testing::ElementsAre("t3", "t3 t6", "final: t3 t6"));
}

// Before: a call made from inside a callback delivered its own partial inside the running one.
TEST_P(LiveAudioTest, ACallFromInsideACallbackReturnsAndItsPartialFollows) {
  LiveEngine e = make();
  SCOPED_TRACE(e.name);
  testing::LogRecorder log;
  const auto speech = AudioPCMBuffer::fromMonoFloats(tone(e.chunkSamples, 16000), 16000);
  std::vector<std::string> events;
  e.engine->setPartialTranscriptCallback([&](const std::string& text) {
    events.push_back("begin " + text);
    if (text == "t3") {
      e.engine->appendAudio(speech);
      events.push_back("finish " + e.engine->finish());
    }
    events.push_back("end " + text);
    if (text != "t3") throw std::runtime_error("caption gone");
  });
  e.engine->appendAudio(speech);
  // The second partial's exception belongs to the finish() that has returned: it is logged.
  EXPECT_NO_THROW(e.engine->processBufferedAudio());
  EXPECT_THAT(events, ::testing::ElementsAre("begin t3", "finish t3 t6", "end t3", "begin t3 t6", "end t3 t6"));
  EXPECT_TRUE(log.contains(AppLogger::Level::error, "caption gone"));
  EXPECT_EQ(e.chunks(), 2);

  // Made by the call itself, the exception reaches it, and the chunk after waits in the buffer.
  e.engine->appendAudio(AudioPCMBuffer::fromMonoFloats(tone(2 * e.chunkSamples, 16000), 16000));
  EXPECT_THROW(e.engine->processBufferedAudio(), std::runtime_error);
  EXPECT_EQ(e.chunks(), 3);
  EXPECT_EQ(e.buffered(), e.chunkSamples);
}

// Before: appendAudio() and the transcript readers waited on the lock that every model call held.
TEST_P(LiveAudioTest, AudioAndReadersDoNotWaitForAModelCall) {
  LiveEngine e = make({.gatedEncoder = true});
  SCOPED_TRACE(e.name);
  const auto chunk = AudioPCMBuffer::fromMonoFloats(tone(e.chunkSamples, 16000), 16000);
  e.engine->appendAudio(chunk);
  e.engine->processBufferedAudio();
  e.engine->appendAudio(chunk);

  testing::ScopedModelGate gate;
  auto decoding = std::async(std::launch::async, [&] { e.engine->processBufferedAudio(); });
  ASSERT_TRUE(gate.waitForCall());
  auto audioPath = std::async(std::launch::async, [&] {
    e.engine->appendAudio(AudioPCMBuffer::fromMonoFloats(tone(1000, 16000), 16000));
    return std::make_pair(e.engine->getPartialTranscript(), e.buffered());
  });
  // Generous: the call returns at once unless it waits for the held model call.
  const bool returned = audioPath.wait_for(testing::generous(std::chrono::seconds(30))) == std::future_status::ready;
  gate.open();
  decoding.get();
  ASSERT_TRUE(returned) << "appendAudio() or a reader waited for the model call";
  const auto [transcript, buffered] = audioPath.get();
  EXPECT_EQ(transcript, "t3");
  EXPECT_EQ(buffered, e.chunkSamples + 1000) << "the chunk in decoding and the new piece";
  EXPECT_EQ(e.engine->getPartialTranscript(), "t3 t6");
  EXPECT_EQ(e.buffered(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Engines, LiveAudioTest, ::testing::Values(&makeEou, &makeNemotron),
                         [](const auto& info) { return info.index == 0 ? "EndOfUtterance" : "CacheAware"; });

}  // namespace
}  // namespace vornic
