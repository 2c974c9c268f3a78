// Exit while two threads detect voice with the real Silero network: every child ends with
// status 0, whichever thread calls exit and whenever.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_vad.h"
#include "tests/support/temp_dir.h"
#include "vornic/vad/vad_manager.h"

namespace vornic {
namespace {

// 20 s of tone bursts and pauses: some chunks voiced, some not.
std::vector<float> twentySeconds() {
  std::vector<float> samples(20 * 16000);
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool burst = (i / 16000) % 3 != 2;
    samples[i] = burst ? 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * i / 16000.0)) : 0.0f;
  }
  return samples;
}

// Before: no detection was waited for by exit, which destroyed the runtime's objects under it.
TEST(VadExitTest, ExitWhileTwoThreadsDetect) {
  testing::expectCleanExitWhileWorking("vad", [] {
    std::shared_ptr<Model> model;
    {
      testing::TempDir dir("vornic-vad-exit");
      model = Model::load(testing::installSileroVad(dir.path() / "silero.mlmodelc"));
    }
    auto* vad = new VadManager(VadConfig::defaultConfig(), model);
    const auto* audio = new std::vector<float>(twentySeconds());
    // Calls take turns: segmentation of the whole recording, then a stream of chunks.
    return [vad, audio] {
      static std::atomic<int> calls{0};
      if (calls++ % 2 == 0) {
        vad->segmentSpeech(*audio, {});
        return;
      }
      VadStreamState state = vad->makeStreamState();
      for (size_t at = 0; at < audio->size(); at += 4096) {
        const std::span<const float> chunk(audio->data() + at, std::min<size_t>(4096, audio->size() - at));
        state = vad->processStreamingChunk(chunk, state, {}).state;
      }
    };
  });
}

}  // namespace
}  // namespace vornic
