// Exit while two threads diarize with one manager (one speaker database): every child ends with
// status 0, whichever thread calls exit and whenever, a log observer's exit included.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/exit_from_inside_work.h"
#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_into_a_destroyed_engine.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_diarizer.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/app_logger.h"
#include "vornic/diarizer/chunked/diarizer_manager.h"
#include "vornic/diarizer/chunked/diarizer_models.h"
#include "vornic/hub/repo.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

DiarizerManager* initialized(DiarizerManager* manager) {
  vt::TempDir dir("vornic-diarizer-exit");
  vt::writeDiarizerRepository(dir.path());
  manager->initialize(
      DiarizerModels::load(dir.path() / "pyannote_segmentation.mlmodelc", dir.path() / "wespeaker_v2.mlmodelc"));
  return manager;
}

DiarizerManager* loadedManager() { return initialized(new DiarizerManager()); }

// 30 s (three chunks) of two voices taking turns, with pauses.
const std::vector<float>* thirtySeconds() {
  std::vector<vt::LevelRun> runs;
  while (runs.size() < 12) runs.insert(runs.end(), {{0.1, 300}, {0, 60}, {0.2, 250}, {0, 40}});
  auto* samples = new std::vector<float>(vt::levelRecording(runs));
  samples->resize(30 * 16000, 0.0f);
  return samples;
}

// Before: no diarization was waited for by exit, which destroyed the runtime's objects under it.
TEST(ChunkedExitTest, ExitWhileTwoThreadsDiarize) {
  vt::expectCleanExitWhileWorking("chunked diarizer", [] {
    DiarizerManager* manager = loadedManager();
    const auto* audio = thirtySeconds();
    return [manager, audio] { manager->performCompleteDiarization(*audio); };
  });
}

// A speaker is created inside the database's lock, and the observer that sees the message takes
// its time, then calls exit: the other thread, waiting for that lock meanwhile, must still end.
// The observer now runs on the logger's own thread, which holds no lock of the database's.
TEST(ChunkedExitTest, LogObserverExitsWhileTheSpeakerDatabaseIsLocked) {
  vt::expectCleanExitFromInsideWork("chunked diarizer", [](int run, vt::ExitOnce exitOnce) {
    DiarizerManager* manager = loadedManager();
    const auto* audio = thirtySeconds();
    static int exitAt = 0;
    exitAt = run % 3 + 1;
    AppLogger::setObserver([exitOnce](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
      static std::atomic<int> created{0};
      if (!message.starts_with("Created new speaker") || ++created != exitAt) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      exitOnce();
    });
    return [manager, audio] {
      manager->speakerManager().reset(false);
      manager->performCompleteDiarization(*audio);
    };
  });
}

// The fixture repository written in the child, in the model store of the folder returned. Left
// for the process's exit to remove, as a load may still read it then.
std::filesystem::path fixtureStore() {
  const std::filesystem::path folder = (new vt::TempDir("vornic-diarizer-exit"))->path();
  vt::removeAtExit(folder);
  vt::writeDiarizerRepository(folder / Repo(Repo::diarizer).folderName());
  ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);  // found in the folder: nothing is fetched
  return folder;
}

std::function<void()> diarizations() {
  DiarizerManager* manager = loadedManager();
  const auto* audio = thirtySeconds();
  return [manager, audio] { manager->performCompleteDiarization(*audio); };
}

// The program's first loads: nothing is loaded before the workers start.
std::function<void()> loads() {
  const auto repository = fixtureStore() / Repo(Repo::diarizer).folderName();
  return [repository] {
    (void)DiarizerModels::load(repository / "pyannote_segmentation.mlmodelc", repository / "wespeaker_v2.mlmodelc");
  };
}

// Loads from the model store (as a download finds it cached).
std::function<void()> downloads() {
  const auto store = fixtureStore();
  return [store] { (void)DiarizerModels::download(store / "anything"); };
}

// Those loads, their progress handler writing the host's log.
std::function<void()> downloadsReportingProgress() {
  const auto store = fixtureStore();
  auto log = vt::hostLog();
  return [store, log] {
    (void)DiarizerModels::download(store / "anything", std::nullopt, [log](const DownloadUtils::DownloadProgress& progress) {
      log("diarizer load at " + std::to_string(progress.fractionCompleted));
    });
  };
}

// The same on a manager that lives for the program, destroyed by exit.
std::function<void()> programLongDiarizations() {
  static DiarizerManager manager;
  initialized(&manager);
  const auto* audio = thirtySeconds();
  return [audio] { manager.performCompleteDiarization(*audio); };
}

const vt::ExitWork kDiarization{"diarization", diarizations};
const vt::ExitWork kLoading{"loading", loads};
const vt::ExitWork kDownload{"download", downloads};
const vt::ExitWork kProgramLongDiarization{"program_long_diarization", programLongDiarizations};

class ChunkedWorkExitTest : public ::testing::TestWithParam<vt::ExitWork> {};

TEST_P(ChunkedWorkExitTest, ExitWhileTwoThreadsWork) {
  vt::expectCleanExitWhileWorking(GetParam().name, GetParam().setUp);
}

INSTANTIATE_TEST_SUITE_P(Loading, ChunkedWorkExitTest, ::testing::Values(kLoading, kDownload), vt::exitWorkName);
INSTANTIATE_TEST_SUITE_P(Work, ChunkedWorkExitTest, ::testing::Values(kProgramLongDiarization), vt::exitWorkName);

class ChunkedCtrlCTest : public ::testing::TestWithParam<vt::ExitWork> {};

TEST_P(ChunkedCtrlCTest, CtrlCEndsWithItsStatus) {
  vt::expectCtrlCEndsWithItsStatus(GetParam().name, GetParam().setUp);
}

INSTANTIATE_TEST_SUITE_P(Work, ChunkedCtrlCTest, ::testing::Values(kDiarization, kLoading, kProgramLongDiarization),
                         vt::exitWorkName);

class ChunkedHostExitTest : public ::testing::TestWithParam<vt::ExitWork> {};

// Before (progress): the handler, waiting for the host's lock inside the load, kept exit
// waiting for ever.
TEST_P(ChunkedHostExitTest, HostExitsHoldingTheLockItsLogTakes) {
  vt::expectCleanExitFromAHostHoldingItsLock(GetParam().name, GetParam().setUp);
}

INSTANTIATE_TEST_SUITE_P(Work, ChunkedHostExitTest,
                         ::testing::Values(kDiarization, kDownload,
                                           vt::ExitWork{"progress", downloadsReportingProgress},
                                           kProgramLongDiarization),
                         vt::exitWorkName);

// A program-long diarizer whose speakers the host saves at exit, its worker diarizing and then
// dropping speakers by a predicate of its own. Before, back from the predicate, the speaker
// database took its lock in the destroyed diarizer; the removal runs no model, so exit never
// waited for it, and it returns having done nothing more.
TEST(ChunkedDestroyedAtExitTest, BackFromAPredicateTouchesNothingOfTheDestroyedDiarizer) {
  vt::expectNoThreadTouchesADestroyedEngine(
      "program-long chunked diarizer",
      [] {
        const auto* audio = thirtySeconds();
        return std::function<void()>([audio] {
          static vt::InPages<DiarizerManager> manager;
          static const bool ready = [] {
            initialized(&*manager);
            // The host saves its speakers at exit, before the diarizer is destroyed.
            std::atexit([] {
              std::fprintf(stderr, "host: %zu speakers saved\n", manager->speakerManager().getSpeakerList().size());
            });
            return true;
          }();
          (void)ready;
          manager->performCompleteDiarization(*audio);
          manager->speakerManager().removeSpeakers([](const Speaker&) {
            vt::slowOnceTheProgramQuits();
            return true;
          });
        });
      },
      vt::kTheCallReturned);
}

}  // namespace
}  // namespace vornic
