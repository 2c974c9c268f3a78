// Transcribes 10 minutes of scripted audio with the fixture transducer and prints what the
// toolkit itself costs: wall time minus the time spent inside the model runtime, per second of
// audio, and the decoder's own cost per encoder frame.
//
//   bench_asr_pipeline [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/support/fixture_transducer.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/asr/parakeet/tdt_decoder.h"

using namespace vornic;
using Clock = std::chrono::steady_clock;

namespace {

// The counters keep running from call to call, so one reading means little alone: callers take one
// before and one after the work and subtract. A model that is not set counts as zero.
double modelSeconds(const AsrModels& m) {
  double total = 0;
  for (const auto& model : {m.preprocessor, m.encoder, m.decoder, m.joint})
    if (model) total += model->inferenceSeconds();
  return total;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 in atoi and is raised to 1 run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  constexpr int kAudioSeconds = 600;
  // One encoder frame covers 1,280 samples, or 80 ms at 16 kHz, so 600 s make 7,500 frames.
  constexpr int kFrames = kAudioSeconds * 16000 / 1280;

  testing::TempDir dir("vornic-asr-bench");
  const auto repo = dir / "parakeet-tdt-0.6b-v3";
  testing::writeFixtureRepository(repo);
  ModelConfiguration cpu;
  cpu.computeUnits = ComputeUnits::cpuOnly;
  AsrModels models = AsrModels::load(repo, cpu);

  AsrManager manager;
  manager.loadModels(models);
  const auto script = testing::makeScript(kFrames, 2026);
  const auto audio = testing::scriptedAudio(script, static_cast<int64_t>(kAudioSeconds) * 16000);
  const std::string expected = testing::expectedText(script);

  if (manager.transcribe(audio).text != expected) {  // warm-up, and a check that the bench is honest
    std::fprintf(stderr, "transcript differs from the script\n");
    return 1;
  }

  // The best run is the one with the least time outside the models, not the shortest wall time.
  // Its wall and model times are kept with it, so the three printed figures belong to one run and
  // add up.
  double bestOwn = 1e9, wallAtBest = 0, modelAtBest = 0;
  for (int r = 0; r < runs; ++r) {
    double modelBefore = modelSeconds(models);
    auto start = Clock::now();
    ASRResult result = manager.transcribe(audio);
    double wall = seconds(start);
    double model = modelSeconds(models) - modelBefore;
    if (result.text != expected) return 1;
    if (wall - model < bestOwn) {
      bestOwn = wall - model;
      wallAtBest = wall;
      modelAtBest = model;
    }
  }
  std::printf("pipeline: %d s of scripted audio, %zu tokens, best of %d runs\n", kAudioSeconds, script.size(), runs);
  std::printf("  wall %.3f s, inside the models %.3f s, toolkit's own work %.3f s\n", wallAtBest, modelAtBest, bestOwn);
  // For example, 0.6 s of own work over 600 s of audio prints 1.000 ms.
  std::printf("  toolkit cost per second of audio: %.3f ms (target < 2 ms)\n", bestOwn * 1000.0 / kAudioSeconds);

  // The decoder alone over one window of encoder output, many times.
  const int hidden = 1024;
  const int windowFrames = 188;
  // The array is laid out channel by channel, so the first 188 values are channel 0 over time.
  // Indexing by frame alone therefore sets that channel, and the other 1,023 stay zero.
  std::vector<float> frames(static_cast<size_t>(hidden) * windowFrames, 0.0f);
  int tokensPerWindow = 0;
  for (const auto& t : script) {
    // Stopping at the first late token relies on the script being in frame order. Tokens from
    // frame 186 on are left out of the window and of the expected count.
    if (t.frame >= windowFrames - 2) break;
    frames[static_cast<size_t>(t.frame)] = testing::levelFor(t.tokenId, t.durationClass);
    ++tokensPerWindow;
  }
  MultiArray encoder = MultiArray::fromFloats(frames, {1, hidden, windowFrames});
  TdtDecoderV3 decoder(ASRConfig::defaultConfig());
  TdtDecoderState state(2);
  const int windows = 200;
  double decoderModelBefore = models.decoder->inferenceSeconds() + models.joint->inferenceSeconds();
  auto start = Clock::now();
  for (int w = 0; w < windows; ++w) {
    // Without the reset, a window would start from the state the previous one left, and the fixed
    // token count checked below might not hold.
    state.reset();
    auto hyp = decoder.decodeWithTimings(encoder, windowFrames, windowFrames, *models.decoder, *models.joint, state, 0,
                                         true, 0);
    if (static_cast<int>(hyp.ySequence.size()) != tokensPerWindow) return 1;
  }
  double wall = seconds(start);
  double model = models.decoder->inferenceSeconds() + models.joint->inferenceSeconds() - decoderModelBefore;
  // 200 windows of 188 frames make 37,600 frames, so 0.0376 s of wall time would print as 1.00 us
  // per frame.
  const double totalFrames = static_cast<double>(windows) * windowFrames;
  std::printf("decoder: %d windows of %d frames, %d tokens each\n", windows, windowFrames, tokensPerWindow);
  std::printf("  per encoder frame: %.2f us wall, %.2f us inside the models, %.2f us toolkit's own work\n",
              wall * 1e6 / totalFrames, model * 1e6 / totalFrames, (wall - model) * 1e6 / totalFrames);
  return 0;
}
