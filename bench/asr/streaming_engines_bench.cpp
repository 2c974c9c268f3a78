// The streaming engines' own work per chunk: wall time minus the time inside the models, as a
// share of the chunk's audio (target: under 1% of real time), for every end-of-utterance chunk
// size and both Nemotron chunk sizes, over the scripted fixture models. For Nemotron it also
// prints the decoder and joint runs per chunk (between T and 10 x T). Last, the live audio path:
// 60 s of 48 kHz audio in 1024-frame buffers through appendAudio(), against converting each
// buffer on its own, with the samples each gives against converting the whole recording.
//
//   bench_streaming_engines [chunks]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/fixture_streaming_eou.h"
#include "tests/support/fixture_streaming_nemotron.h"
#include "tests/support/temp_dir.h"
#include "vornic/audio/audio_converter.h"
#include "vornic/asr/streaming/streaming_eou_asr_manager.h"
#include "vornic/asr/streaming/streaming_nemotron_asr_manager.h"

using namespace vornic;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> out(n);
  for (auto& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(seed >> 8) % 2000) / 20000.0f;
  }
  return out;
}

void report(const char* name, int chunks, double wall, double model, double chunkSeconds) {
  const double own = (wall - model) / chunks;
  std::printf("%-28s %4d chunks: wall %.3f s, models %.3f s, own %.3f ms per chunk = %.3f%% of %.0f ms audio "
              "(target < 1%%)\n",
              name, chunks, wall, model, own * 1000.0, own / chunkSeconds * 100.0, chunkSeconds * 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::max(4, std::atoi(argv[1])) : 100;
  testing::TempDir dir("vornic-streaming-bench");

  for (StreamingChunkSize size : {StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280}) {
    testing::FixtureEouSpec spec;
    spec.melFrames = size.melFrames();
    spec.preCacheSize = size.preCacheSize();
    spec.encoderFrames = size.validOutputLen();
    // A word on the first frame of every other chunk.
    for (int k = 0; k < chunks; k += 2) spec.rules.push_back({k, 0, -1, 3 * (k % 300) + 3});
    const auto folder = dir / ("eou" + std::to_string(size.durationMs()));
    testing::writeFixtureEouModels(folder, spec);
    StreamingEouAsrManager engine(ModelConfiguration{}, size);
    engine.loadModels(folder);
    const auto audio = noise(static_cast<size_t>(size.chunkSamples() + (chunks - 1) * size.shiftSamples()), 7);
    engine.appendAudio(AudioPCMBuffer::fromMonoFloats(audio, 16000));
    const double modelBefore = engine.modelInferenceSeconds();
    const auto start = Clock::now();
    engine.processBufferedAudio();
    const double wall = seconds(start);
    const std::string name = "Parakeet EOU (" + std::to_string(size.durationMs()) + " ms chunk)";
    // Each chunk advances the stream by its shift: that is its share of real time.
    report(name.c_str(), static_cast<int>(engine.processedChunks()), wall, engine.modelInferenceSeconds() - modelBefore,
           size.shiftSamples() / 16000.0);
  }

  for (int ms : {560, 1120}) {
    testing::FixtureNemotronSpec spec;
    spec.chunkMelFrames = ms / 10;
    spec.totalMelFrames = spec.chunkMelFrames + 9;
    spec.chunkMs = ms;
    spec.preprocessorFrames = spec.chunkMelFrames + 1;
    spec.encoderFrames = ms / 80;
    spec.vocabSize = 1024;
    // Two words per chunk, on frames 0 and 3.
    for (int k = 0; k < chunks; ++k) {
      spec.rules.push_back({k, 0, -1, (5 * k) % 1000 + 1});
      spec.rules.push_back({k, 3, -1, (5 * k) % 1000 + 2});
    }
    const auto folder = dir / ("nemotron" + std::to_string(ms));
    testing::writeFixtureNemotronModels(folder, spec);
    StreamingNemotronAsrManager engine;
    engine.loadModels(folder);
    const auto samples = static_cast<size_t>(spec.chunkMelFrames * 160);
    engine.appendAudio(AudioPCMBuffer::fromMonoFloats(noise(samples * static_cast<size_t>(chunks), 9), 16000));
    const double modelBefore = engine.modelInferenceSeconds();
    const int64_t runsBefore = engine.decoderRuns();
    const auto start = Clock::now();
    engine.processBufferedAudio();
    const double wall = seconds(start);
    const std::string name = "Nemotron (" + std::to_string(ms) + " ms chunk)";
    report(name.c_str(), chunks, wall, engine.modelInferenceSeconds() - modelBefore, ms / 1000.0);
    std::printf("%-28s decoder and joint runs per chunk: %.2f (T = %d, so between %d and %d)\n", "",
                static_cast<double>(engine.decoderRuns() - runsBefore) / chunks, spec.encoderFrames,
                spec.encoderFrames, 10 * spec.encoderFrames);
  }
  {
    const double rate = 48000;
    const size_t frames = 1024;
    const auto recording = noise(static_cast<size_t>(60 * rate), 11);
    std::vector<AudioPCMBuffer> buffers;
    for (size_t at = 0; at < recording.size(); at += frames)
      buffers.push_back(AudioPCMBuffer::fromMonoFloats(
          std::span<const float>(recording.data() + at, std::min(frames, recording.size() - at)), rate));
    const AudioConverter converter;
    const size_t whole = converter.resampleBuffer(AudioPCMBuffer::fromMonoFloats(recording, rate)).size();

    auto start = Clock::now();
    size_t separate = 0;
    for (const auto& buffer : buffers) separate += converter.resampleBuffer(buffer).size();
    const double separateSeconds = seconds(start);

    StreamingEouAsrManager engine;
    start = Clock::now();
    for (const auto& buffer : buffers) engine.appendAudio(buffer);
    const double liveSeconds = seconds(start);
    // A sample at the engine's own rate ends the converted stream, so its tail counts too.
    engine.appendAudio(AudioPCMBuffer::fromMonoFloats(std::vector<float>{0.0f}, 16000));
    const size_t live = engine.bufferedSampleCount() - 1;

    std::printf("%-28s %zu buffers: appendAudio %.1f us per buffer, %zu samples; each converted alone %.1f us, "
                "%zu samples; whole recording %zu samples\n",
                "Live 48 kHz, 1024 frames", buffers.size(), liveSeconds / buffers.size() * 1e6, live,
                separateSeconds / buffers.size() * 1e6, separate, whole);
  }
  return 0;
}
