// Exit while two threads detect voice with the real Silero network, or load it: every child ends
// with status 0, whichever thread calls exit and whenever, and with 130 after a Ctrl-C.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>
#include <chrono>
#include <numbers>
#include <ostream>
#include <string>

#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_vad.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/app_logger.h"
#include "vornic/hub/model_names.h"
#include "vornic/hub/repo.h"
#include "vornic/vad/vad_manager.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace vt = vornic::testing;

// 20 s of tone bursts and pauses: some chunks voiced, some not.
std::vector<float> twentySeconds() {
  std::vector<float> samples(20 * 16000);
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool burst = (i / 16000) % 3 != 2;
    samples[i] = burst ? 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * i / 16000.0)) : 0.0f;
  }
  return samples;
}

// A base folder whose model store holds the real network, found there: nothing is fetched. Left
// for the process's exit to remove, as work may still read it then.
fs::path baseWithTheNetwork() {
  const fs::path base = (new vt::TempDir("vornic-vad-exit"))->path();
  vt::removeAtExit(base);
  vt::installSileroVad(base / "Models" / Repo(Repo::vad).folderName() / std::string(ModelNames::VAD::sileroVadFile));
  ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
  return base;
}

std::shared_ptr<Model> theNetwork() {
  vt::TempDir dir("vornic-vad-exit");
  return Model::load(vt::installSileroVad(dir.path() / "silero.mlmodelc"));
}

// Calls take turns: segmentation of the whole recording, then a stream of chunks.
std::function<void()> detectionsWith(VadManager* vad) {
  const auto* audio = new std::vector<float>(twentySeconds());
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
}

std::function<void()> detections() { return detectionsWith(new VadManager(VadConfig::defaultConfig(), theNetwork())); }

// The same on a detector that lives for the program, destroyed by exit.
std::function<void()> programLongDetections() {
  static VadManager vad(VadConfig::defaultConfig(), theNetwork());
  return detectionsWith(&vad);
}

// The program's first loads: nothing is loaded before the workers start.
std::function<void()> loads() {
  const fs::path base = baseWithTheNetwork();
  return [base] { VadManager(VadConfig::defaultConfig(), base); };
}

// Loads whose progress handler writes the host's log.
std::function<void()> loadsReportingProgress() {
  const fs::path base = baseWithTheNetwork();
  auto log = vt::hostLog();
  return [base, log] {
    VadManager(VadConfig::defaultConfig(), base, [log](const DownloadUtils::DownloadProgress& progress) {
      log("vad load at " + std::to_string(progress.fractionCompleted));
    });
  };
}

const vt::ExitWork kDetection{"detection", detections};
const vt::ExitWork kLoading{"loading", loads};
const vt::ExitWork kProgramLongDetection{"program_long_detection", programLongDetections};

class VadExitTest : public ::testing::TestWithParam<vt::ExitWork> {};

// Before: no detection was waited for by exit, which destroyed the runtime's objects under it.
TEST_P(VadExitTest, ExitWhileTwoThreadsWork) { vt::expectCleanExitWhileWorking(GetParam().name, GetParam().setUp); }

TEST_P(VadExitTest, CtrlCEndsWithItsStatus) { vt::expectCtrlCEndsWithItsStatus(GetParam().name, GetParam().setUp); }

INSTANTIATE_TEST_SUITE_P(Work, VadExitTest, ::testing::Values(kDetection, kLoading, kProgramLongDetection),
                         vt::exitWorkName);

class VadHostExitTest : public ::testing::TestWithParam<vt::ExitWork> {};

// Before (progress): the handler, waiting for the host's lock inside the load, kept exit
// waiting for ever.
TEST_P(VadHostExitTest, HostExitsHoldingTheLockItsLogTakes) {
  vt::expectCleanExitFromAHostHoldingItsLock(GetParam().name, GetParam().setUp);
}

INSTANTIATE_TEST_SUITE_P(Work, VadHostExitTest,
                         ::testing::Values(kLoading, vt::ExitWork{"loading_with_progress", loadsReportingProgress},
                                           kProgramLongDetection),
                         vt::exitWorkName);

}  // namespace
}  // namespace vornic
