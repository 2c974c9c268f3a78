// Exit while two threads diarize with one manager (one speaker database): every child ends with
// status 0, whichever thread calls exit and whenever, a log observer's exit included.
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "tests/support/exit_from_inside_work.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_diarizer.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/app_logger.h"
#include "vornic/diarizer/chunked/diarizer_manager.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

DiarizerManager* loadedManager() {
  vt::TempDir dir("vornic-diarizer-exit");
  vt::writeDiarizerRepository(dir.path());
  auto* manager = new DiarizerManager();
  manager->initialize(
      DiarizerModels::load(dir.path() / "pyannote_segmentation.mlmodelc", dir.path() / "wespeaker_v2.mlmodelc"));
  return manager;
}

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
// its time, then calls exit there: the other thread, waiting for that lock meanwhile, must still
// end.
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

}  // namespace
}  // namespace vornic
