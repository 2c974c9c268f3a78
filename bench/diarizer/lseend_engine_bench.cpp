// The LS-EEND engine on a long stream:
//  1. the feature path alone (streaming extractor, 0.5 s pieces) in times real time on one core
//     (target: at least 500x);
//  2. a random-weight step model of realistic size through a streaming session (1 s pushes,
//     preview included) against the same number of step calls run bare (target: within 1.1x);
//  3. the diarizer's own work per audio second (16 kHz audio converted to the model's 8 kHz,
//     0.1 s pieces, chunk building, timeline), the step time of the small counter fixture
//     subtracted (target: under 1 ms per audio second).
//
//   bench_lseend_engine [seconds of audio] [layers] [width]
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "tests/support/fixture_lseend.h"
#include "vornic/diarizer/lseend/lseend_diarizer.h"
#include "tests/support/temp_dir.h"
#include "vornic/diarizer/lseend/lseend_inference.h"

namespace {

using namespace vornic;
using Clock = std::chrono::steady_clock;

std::vector<float> conversation(double seconds, int rate) {
  std::vector<float> audio(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const bool speaking = std::fmod(t, 2.3) < 1.7;
    const double f = static_cast<int>(t / 2.3) % 2 ? 1200.0 : 400.0;
    audio[i] = speaking ? 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * f * t)) : 0.0f;
  }
  return audio;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the whole process (every inference thread counted): a busy machine slows the wall
// clock of the two sides of a comparison unevenly, their CPU time much less.
double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const int layers = argc > 2 ? std::atoi(argv[2]) : 4;
  const int width = argc > 3 ? std::atoi(argv[3]) : 256;
  vornic::testing::TempDir dir;
  const auto paths = vornic::testing::writeLSEENDLoadModel(dir.path(), layers, width);
  auto engine = LSEENDInferenceHelper::create({ModelNames::LSEEND::Variant::ami, paths.model, paths.metadata});
  const int rate = engine->targetSampleRate();
  const auto audio = conversation(seconds, rate);

  // 1. Features alone.
  {
    LSEENDStreamingFeatureExtractor extractor(engine->metadata());
    const size_t piece = static_cast<size_t>(rate / 2);
    int64_t rows = 0;
    const auto start = Clock::now();
    for (size_t at = 0; at < audio.size(); at += piece)
      rows += extractor.pushAudio(std::span(audio).subspan(at, std::min(piece, audio.size() - at))).rows();
    rows += extractor.finalize().rows();
    const double t = since(start);
    std::printf("features: %.0f s of audio, %lld model frames in %.3f s: %.0fx real time\n", seconds,
                static_cast<long long>(rows), t, seconds / t);
  }

  // 2. Session against bare steps, alternated three times (best of each), so that a busy
  // machine slows both alike.
  // The bare steps take the stream's own feature frames, so both sides compute on the same values.
  LSEENDOfflineFeatureExtractor offline(engine->metadata());
  const LSEENDMatrix frames = offline.extractFeatures(audio);
  double sessionBest = 1e300, bareBest = 1e300;
  int64_t steps = 0, pushes = 0;
  for (int round = 0; round < 3; ++round) {
    auto session = engine->createSession(rate);
    const size_t piece = static_cast<size_t>(rate);
    int64_t previewSteps = 0;
    pushes = 0;
    const double inferenceBefore = engine->model()->inferenceSeconds();
    const double start = cpuNow();
    for (size_t at = 0; at < audio.size(); at += piece) {
      session->pushAudio(std::span(audio).subspan(at, std::min(piece, audio.size() - at)));
      previewSteps += session->totalFeatureFrames() - session->emittedFrames();
      ++pushes;
    }
    session->finalize();
    sessionBest = std::min(sessionBest, cpuNow() - start);
    const double sessionForward = engine->model()->inferenceSeconds() - inferenceBefore;
    // Real steps, preview steps and the final flush.
    steps = session->totalFeatureFrames() + previewSteps + engine->metadata().convDelay;

    auto state = engine->initialState();
    const double bareStart = cpuNow();
    for (int64_t i = 0; i < steps; ++i)
      state = engine->predictStep(frames.row(i % std::max<int64_t>(1, frames.rows())), state, 1.0f, 1.0f).state;
    bareBest = std::min(bareBest, cpuNow() - bareStart);
    std::printf("  round %d: forward time %.3f s in the session, %.3f s bare\n", round + 1, sessionForward,
                engine->model()->inferenceSeconds() - inferenceBefore - sessionForward);
  }
  std::printf("session: %.0f s of audio in %lld pushes, %lld steps: %.3f s CPU (%.0fx real time)\n", seconds,
              static_cast<long long>(pushes), static_cast<long long>(steps), sessionBest, seconds / sessionBest);
  std::printf("bare steps: %.3f s (%.1f us per step); session / bare = %.3f (target: within 1.1)\n", bareBest,
              bareBest / static_cast<double>(steps) * 1e6, sessionBest / bareBest);
  const double realisticStepMicros = bareBest / static_cast<double>(std::max<int64_t>(1, steps)) * 1e6;

  // 3. The diarizer's own work, with audio at the model's rate and with 16 kHz audio going
  // through the stream's converter.
  vornic::testing::TempDir small;
  const auto fixture = vornic::testing::writeLSEENDFixture(small.path());
  const LSEENDModelDescriptor descriptor{ModelNames::LSEEND::Variant::ami, fixture.model, fixture.metadata};
  auto counter = LSEENDInferenceHelper::create(descriptor);
  for (const int liveRate : {rate, 16000}) {
    const auto live = conversation(seconds, liveRate);
    double best = 1e300, stepBest = 1e300;
    int64_t calls = 0;
    for (int round = 0; round < 3; ++round) {
      LSEENDDiarizer diarizer;
      diarizer.initialize(counter);
      const size_t piece = static_cast<size_t>(liveRate / 10);
      int64_t previewSteps = 0;
      const double start = cpuNow();
      for (size_t at = 0; at < live.size(); at += piece) {
        const auto update =
            diarizer.process(std::span(live).subspan(at, std::min(piece, live.size() - at)), double(liveRate));
        if (update) previewSteps += update->chunkResult.tentativeFrameCount;
      }
      diarizer.finalizeSession();
      best = std::min(best, cpuNow() - start);
      calls = diarizer.numFramesProcessed() + previewSteps;

      auto state = counter->initialState();
      const std::vector<float> zero(static_cast<size_t>(counter->metadata().inputDim), 0.0f);
      const double stepStart = cpuNow();
      for (int64_t i = 0; i < calls; ++i) state = counter->predictStep(zero, state, 1.0f, 1.0f).state;
      stepBest = std::min(stepBest, cpuNow() - stepStart);
    }
    const double own = std::max(0.0, best - stepBest);
    std::printf("diarizer, %d Hz audio in 0.1 s pieces: %.3f s, of which %lld fixture steps %.3f s\n", liveRate, best,
                static_cast<long long>(calls), stepBest);
    std::printf("diarizer own work at %d Hz: %.3f ms per audio second (target: under 1 ms), beside the realistic "
                "bare step time of %.1f us\n", liveRate, own / seconds * 1e3, realisticStepMicros);
  }
  return 0;
}
