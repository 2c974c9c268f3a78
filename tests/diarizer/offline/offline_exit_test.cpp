// Exit while two threads diarize whole recordings offline (each with its manager, each run on
// two stage threads of its own): every child ends with status 0, whichever thread calls exit and
// whenever, a log observer's exit on a stage thread included.
#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/audio_fixtures.h"
#include "tests/support/exit_from_inside_work.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/app_logger.h"
#include "vornic/diarizer/offline/offline_diarizer_manager.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

// The work: each thread diarizes with a manager of its own (a manager runs one call at a time).
std::function<void()> twoManagersWork() {
  const OfflineDiarizerModels* models;
  {
    vt::TempDir dir("vornic-offline-exit");
    vt::writeOfflineDiarizerRepository(dir.path() / "speaker-diarization");
    models = new OfflineDiarizerModels(OfflineDiarizerModels::load(dir.path()));
  }
  // 30 s: a quiet voice and a loud one taking turns, with pauses.
  auto* audio = new std::vector<float>;
  for (int turn = 0; turn < 10; ++turn) {
    const auto voice = vt::sine(turn % 2 ? 300 : 180, 16000, 16000 * 5 / 2, turn % 2 ? 0.6f : 0.15f);
    audio->insert(audio->end(), voice.begin(), voice.end());
    audio->insert(audio->end(), 8000, 0.0f);
  }
  return [models, audio] {
    thread_local OfflineDiarizerManager* manager = [models] {
      auto* m = new OfflineDiarizerManager();
      m->initialize(*models);
      return m;
    }();
    manager->process(*audio);
  };
}

// Before: no diarization was waited for by exit, which destroyed the runtime's objects under it.
TEST(OfflineExitTest, ExitWhileTwoThreadsDiarize) {
  vt::expectCleanExitWhileWorking("offline diarizer", [] { return twoManagersWork(); });
}

// The observer sees a message of a segmentation stage thread and calls exit there: the stage
// waiting for its windows, and the other thread's run, must still end.
TEST(OfflineExitTest, LogObserverExitsOnAStageThread) {
  vt::expectCleanExitFromInsideWork("offline diarizer", [](int run, vt::ExitOnce exitOnce) {
    static int exitAt = 0;
    exitAt = run % 3 + 1;
    AppLogger::setObserver([exitOnce](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
      static std::atomic<int> seen{0};
      if (message.starts_with("Chunk 0 speaker frame counts") && ++seen == exitAt) exitOnce();
    });
    return twoManagersWork();
  });
}

}  // namespace
}  // namespace vornic
