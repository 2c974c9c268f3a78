// Exit while two threads diarize whole recordings offline (each with its manager, each run on
// two stage threads of its own): every child ends with status 0, whichever thread calls exit and
// whenever, a log observer's exit on a stage thread included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/support/audio_fixtures.h"
#include "tests/support/exit_from_inside_work.h"
#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/app_logger.h"
#include "vornic/audio/audio_sample_source.h"
#include "vornic/diarizer/offline/offline_diarizer_manager.h"
#include "vornic/diarizer/offline/offline_segmentation_processor.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

// 30 s: a quiet voice and a loud one taking turns, with pauses.
const std::vector<float>* thirtySeconds() {
  auto* audio = new std::vector<float>;
  for (int turn = 0; turn < 10; ++turn) {
    const auto voice = vt::sine(turn % 2 ? 300 : 180, 16000, 16000 * 5 / 2, turn % 2 ? 0.6f : 0.15f);
    audio->insert(audio->end(), voice.begin(), voice.end());
    audio->insert(audio->end(), 8000, 0.0f);
  }
  return audio;
}

// The fixture repository written in the child, under the folder returned. Left for the
// process's exit to remove, as a load may still read it then.
std::filesystem::path fixtureRepository() {
  const std::filesystem::path folder = (new vt::TempDir("vornic-offline-exit"))->path();
  vt::removeAtExit(folder);
  vt::writeOfflineDiarizerRepository(folder / "speaker-diarization");
  ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);  // found in the folder: nothing is fetched
  return folder;
}

const OfflineDiarizerModels* loadedModels() {
  vt::TempDir dir("vornic-offline-exit");
  vt::writeOfflineDiarizerRepository(dir.path() / "speaker-diarization");
  return new OfflineDiarizerModels(OfflineDiarizerModels::load(dir.path()));
}

// The work: each thread diarizes with a manager of its own (a manager runs one call at a time).
std::function<void()> twoManagersWork() {
  const OfflineDiarizerModels* models = loadedModels();
  const auto* audio = thirtySeconds();
  return [models, audio] {
    thread_local OfflineDiarizerManager* manager = [models] {
      auto* m = new OfflineDiarizerManager();
      m->initialize(*models);
      return m;
    }();
    manager->process(*audio);
  };
}

// The same on managers that live for the program, destroyed by exit: one for each thread.
std::function<void()> twoProgramLongManagersWork() {
  static OfflineDiarizerManager managers[2];
  const OfflineDiarizerModels* models = loadedModels();
  for (OfflineDiarizerManager& manager : managers) manager.initialize(*models);
  const auto* audio = thirtySeconds();
  return [audio] {
    static std::atomic<int> threads{0};
    thread_local OfflineDiarizerManager& manager = managers[threads++ % 2];
    manager.process(*audio);
  };
}

// Before: no diarization was waited for by exit, which destroyed the runtime's objects under it.
TEST(OfflineExitTest, ExitWhileTwoThreadsDiarize) {
  vt::expectCleanExitWhileWorking("offline diarizer", [] { return twoManagersWork(); });
}

// The observer sees a message of a segmentation stage thread and calls exit: the stage waiting for
// its windows, and the other thread's run, must still end; with managers that live for the
// program, exit destroys them. The observer now runs on the logger's own thread, so exit comes
// from there rather than from the stage thread.
TEST(OfflineExitTest, LogObserverExitsOnAStageThread) {
  const std::pair<const char*, std::function<void()> (*)()> works[] = {
      {"offline diarizer", twoManagersWork},
      {"offline diarizer, managers that live for the program", twoProgramLongManagersWork}};
  for (const auto& [name, work] : works) {
    vt::expectCleanExitFromInsideWork(name, [work](int run, vt::ExitOnce exitOnce) {
      static int exitAt = 0;
      exitAt = run % 3 + 1;
      AppLogger::setObserver(
          [exitOnce](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
            static std::atomic<int> seen{0};
            if (message.starts_with("Chunk 0 speaker frame counts") && ++seen == exitAt) exitOnce();
          });
      return work();
    });
  }
}

// The program's first loads: nothing is loaded before the workers start.
std::function<void()> loads() {
  const auto folder = fixtureRepository();
  return [folder] { (void)OfflineDiarizerModels::load(folder); };
}

// First loads, each thread preparing a manager of its own.
std::function<void()> preparations() {
  const auto folder = fixtureRepository();
  return [folder] { OfflineDiarizerManager().prepareModels(folder); };
}

// Loads whose progress handler writes the host's log.
std::function<void()> loadsReportingProgress() {
  const auto folder = fixtureRepository();
  auto log = vt::hostLog();
  return [folder, log] {
    (void)OfflineDiarizerModels::load(folder, std::nullopt, [log](const DownloadUtils::DownloadProgress& progress) {
      log("offline load at " + std::to_string(progress.fractionCompleted));
    });
  };
}

// Segmentation on the caller's thread, whose chunk handler writes the host's log.
std::function<void()> segmentationsWithAHandler() {
  const OfflineDiarizerModels* models = loadedModels();
  const auto* source = new ArrayAudioSampleSource(*thirtySeconds());
  auto log = vt::hostLog();
  return [models, source, log] {
    (void)OfflineSegmentationProcessor().process(*source, *models->segmentationModel, OfflineDiarizerConfig{},
                                                 [log](const SegmentationChunk& chunk) {
                                                   log("window " + std::to_string(chunk.chunkIndex));
                                                   return SegmentationChunkContinuation::proceed;
                                                 });
  };
}

const vt::ExitWork kDiarization{"diarization", twoManagersWork};
const vt::ExitWork kLoading{"loading", loads};
const vt::ExitWork kPreparation{"preparation", preparations};
const vt::ExitWork kProgramLongDiarization{"program_long_diarization", twoProgramLongManagersWork};

class OfflineWorkExitTest : public ::testing::TestWithParam<vt::ExitWork> {};

TEST_P(OfflineWorkExitTest, ExitWhileTwoThreadsWork) {
  vt::expectCleanExitWhileWorking(GetParam().name, GetParam().setUp);
}

INSTANTIATE_TEST_SUITE_P(Loading, OfflineWorkExitTest, ::testing::Values(kLoading, kPreparation), vt::exitWorkName);
INSTANTIATE_TEST_SUITE_P(Work, OfflineWorkExitTest, ::testing::Values(kProgramLongDiarization), vt::exitWorkName);

class OfflineCtrlCTest : public ::testing::TestWithParam<vt::ExitWork> {};

TEST_P(OfflineCtrlCTest, CtrlCEndsWithItsStatus) {
  vt::expectCtrlCEndsWithItsStatus(GetParam().name, GetParam().setUp);
}

INSTANTIATE_TEST_SUITE_P(Work, OfflineCtrlCTest, ::testing::Values(kDiarization, kLoading, kProgramLongDiarization),
                         vt::exitWorkName);

class OfflineHostExitTest : public ::testing::TestWithParam<vt::ExitWork> {};

// A stage thread logs into the host's observer, which waits for the host's lock: exit must not
// wait for it, nor for its caller, which only joins it. Before (progress, chunk handler): the
// handler, waiting for that lock inside the call's work, kept exit waiting for ever.
// The observer now runs on the logger's own thread: it holds no engine thread, and exit lets go
// of it once its short wait for caller code has passed.
TEST_P(OfflineHostExitTest, HostExitsHoldingTheLockItsLogTakes) {
  vt::expectCleanExitFromAHostHoldingItsLock(GetParam().name, GetParam().setUp);
}

INSTANTIATE_TEST_SUITE_P(Work, OfflineHostExitTest,
                         ::testing::Values(kDiarization, kLoading, vt::ExitWork{"progress", loadsReportingProgress},
                                           vt::ExitWork{"chunk_handler", segmentationsWithAHandler},
                                           kProgramLongDiarization),
                         vt::exitWorkName);

// The host's own audio source: it writes the host's log as a stage reads it.
class HostAudioSource : public AudioSampleSource {
 public:
  HostAudioSource(const std::vector<float>* audio, void (*recognise)()) : audio_(audio), recognise_(recognise) {}
  int64_t sampleCount() const override { return static_cast<int64_t>(audio_->size()); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override {
    recognise_();
    ArrayAudioSampleSource(*audio_).copySamples(destination, offset, count);
  }

 private:
  const std::vector<float>* audio_;
  void (*recognise_)();
};

// Before: the manager read the caller's source as its own work, so exit waited its whole bound for
// a stage held there by the exiting thread, and then ended the process without the host's exit
// handler.
TEST(OfflineHostExitTest, ExitGoesOnWithoutTheHostsAudioSource) {
  vt::expectExitGoesOnWithoutTheHostsRecogniser(
      {"hostsAudioSource", [](void (*recognise)()) -> std::function<void()> {
         auto* manager = new OfflineDiarizerManager();
         manager->initialize(*loadedModels());
         auto* source = new HostAudioSource(thirtySeconds(), recognise);
         std::thread([manager, source] {
           try {
             for (;;) (void)manager->process(*source, 0);
           } catch (const std::exception& e) {
             std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
           }
         }).detach();
         return {};
       }});
}

}  // namespace
}  // namespace vornic
