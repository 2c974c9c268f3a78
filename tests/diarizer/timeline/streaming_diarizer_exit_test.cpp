// Exit while two threads use one end-to-end streaming diarizer (Sortformer, LS-EEND), on whole
// recordings and on live streams: every child ends with status 0, whichever thread calls exit
// and whenever, a callback's exit included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/exit_from_inside_work.h"
#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_into_a_destroyed_engine.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_lseend.h"
#include "tests/support/fixture_sortformer.h"
#include "tests/support/temp_dir.h"
#include "vornic/core/app_logger.h"
#include "vornic/diarizer/lseend/lseend_diarizer.h"
#include "vornic/diarizer/sortformer/sortformer_diarizer.h"
#include "vornic/diarizer/timeline/diarizer_timeline.h"

namespace vornic {
namespace {

namespace vt = vornic::testing;

struct Engine {
  const char* name;
  int sampleRate;
  Diarizer* (*load)();
};

const Engine kEngines[] = {
    {"sortformer", 16000,
     [] {
       vt::TempDir dir("vornic-sortformer-exit");
       auto* diarizer = new SortformerDiarizer();
       diarizer->initialize(vt::writeSortformerFixture(dir.path() / "sortformer.mlmodelc"));
       return static_cast<Diarizer*>(diarizer);
     }},
    {"ls-eend", 8000,
     [] {
       vt::TempDir dir("vornic-lseend-exit");
       const auto paths = vt::writeLSEENDFixture(dir.path());
       auto* diarizer = new LSEENDDiarizer(ComputeUnits::cpuOnly);
       diarizer->initialize(LSEENDModelDescriptor{ModelNames::LSEEND::Variant::callhome, paths.model, paths.metadata});
       return static_cast<Diarizer*>(diarizer);
     }},
};

// 30 s of two tones taking turns, with pauses, at the engine's rate.
const std::vector<float>* thirtySeconds(int rate) {
  auto* samples = new std::vector<float>(static_cast<size_t>(30 * rate));
  for (size_t i = 0; i < samples->size(); ++i) {
    const size_t second = i / static_cast<size_t>(rate);
    const double tone = second % 4 == 3 ? 0.0 : (second % 4 == 0 ? 400.0 : 2500.0);
    (*samples)[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * tone * static_cast<double>(i) / rate));
  }
  return samples;
}

// Before: no diarization was waited for by exit, which destroyed the runtime's objects under it.
TEST(StreamingDiarizerExitTest, ExitWhileTwoThreadsDiarize) {
  for (const Engine& engine : kEngines) {
    vt::expectCleanExitWhileWorking(engine.name, [&engine] {
      Diarizer* diarizer = engine.load();
      const auto* audio = thirtySeconds(engine.sampleRate);
      const double rate = engine.sampleRate;
      // Calls take turns: a whole recording, then a live stream in half-second pieces.
      return [=] {
        static std::atomic<int> calls{0};
        if (calls++ % 2 == 0) {
          diarizer->processComplete(*audio, rate, std::nullopt, true, nullptr);
          return;
        }
        const size_t piece = static_cast<size_t>(rate / 2);
        for (size_t at = 0; at < audio->size(); at += piece)
          diarizer->process(std::span<const float>(audio->data() + at, std::min(piece, audio->size() - at)), rate);
      };
    });
  }
}

// The progress callback runs with the diarizer's lock held, a timeline's predicate with the
// timeline's: when either takes its time and then calls exit, the other thread, waiting for that
// lock meanwhile, must still end.
TEST(StreamingDiarizerExitTest, CallbackExitsWhileAnotherThreadWaits) {
  const auto slowExit = [](vt::ExitOnce exitOnce) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exitOnce();
  };
  for (const Engine& engine : kEngines) {
    vt::expectCleanExitFromInsideWork(std::string(engine.name) + " progress", [&](int run, vt::ExitOnce exitOnce) {
      Diarizer* diarizer = engine.load();
      const auto* audio = thirtySeconds(engine.sampleRate);
      const double rate = engine.sampleRate;
      const int64_t exitAt = run % 3 + 1;
      return [=] {
        diarizer->processComplete(*audio, rate, std::nullopt, true, [=](int64_t, int64_t, int64_t) {
          static std::atomic<int64_t> calls{0};
          if (++calls == exitAt) slowExit(exitOnce);
        });
      };
    });
  }
  vt::expectCleanExitFromInsideWork("timeline predicate", [&](int run, vt::ExitOnce exitOnce) {
    Diarizer* diarizer = kEngines[0].load();
    const auto* audio = thirtySeconds(kEngines[0].sampleRate);
    const int exitAt = run % 3 + 1;
    // One thread streams, the other resets the timeline keeping every speaker.
    return [=] {
      static std::atomic<int> threads{0};
      thread_local const bool streams = threads++ == 0;
      if (streams) {
        for (size_t at = 0; at < audio->size(); at += 8000)
          diarizer->process(std::span<const float>(audio->data() + at, std::min<size_t>(8000, audio->size() - at)),
                            16000.0);
        return;
      }
      diarizer->timeline()->resetKeepingSpeakersWhere([=](const DiarizerSpeaker&) {
        static std::atomic<int> asked{0};
        if (++asked == exitAt) slowExit(exitOnce);
        return true;
      });
    };
  });
}

// Whole recordings, then live streams, on one diarizer the two threads share.
std::function<void()> diarizationsWith(Diarizer* diarizer, const Engine& engine) {
  const auto* audio = thirtySeconds(engine.sampleRate);
  const double rate = engine.sampleRate;
  return [=] {
    static std::atomic<int> calls{0};
    if (calls++ % 2 == 0) {
      diarizer->processComplete(*audio, rate, std::nullopt, true, nullptr);
      return;
    }
    const size_t piece = static_cast<size_t>(rate / 2);
    for (size_t at = 0; at < audio->size(); at += piece)
      diarizer->process(std::span<const float>(audio->data() + at, std::min(piece, audio->size() - at)), rate);
  };
}

std::function<void()> diarizations(const Engine& engine) { return diarizationsWith(engine.load(), engine); }

// The same on diarizers that live for the program, destroyed by exit.
std::function<void()> programLongSortformerDiarizations() {
  static SortformerDiarizer diarizer;
  vt::TempDir dir("vornic-sortformer-exit");
  diarizer.initialize(vt::writeSortformerFixture(dir.path() / "sortformer.mlmodelc"));
  return diarizationsWith(&diarizer, kEngines[0]);
}

std::function<void()> programLongLSEENDDiarizations() {
  static LSEENDDiarizer diarizer(ComputeUnits::cpuOnly);
  vt::TempDir dir("vornic-lseend-exit");
  const auto paths = vt::writeLSEENDFixture(dir.path());
  diarizer.initialize(LSEENDModelDescriptor{ModelNames::LSEEND::Variant::callhome, paths.model, paths.metadata});
  return diarizationsWith(&diarizer, kEngines[1]);
}

// Whole recordings whose progress callback writes the host's log, the diarizer's lock held.
std::function<void()> diarizationsReportingProgress(const Engine& engine) {
  Diarizer* diarizer = engine.load();
  const auto* audio = thirtySeconds(engine.sampleRate);
  const double rate = engine.sampleRate;
  auto log = vt::hostLog("callback");
  return [=] {
    diarizer->processComplete(*audio, rate, std::nullopt, true, [log](int64_t done, int64_t total, int64_t) {
      log("diarized " + std::to_string(done) + " of " + std::to_string(total));
    });
  };
}

// Fixture models written in the child, for its first loads: nothing is loaded before the workers
// start. Left for the process's exit to remove, as a load may still read them then.
std::filesystem::path fixtureFolder(const char* prefix) {
  const std::filesystem::path folder = (new vt::TempDir(prefix))->path();
  vt::removeAtExit(folder);
  return folder;
}

std::function<void()> sortformerLoads() {
  const auto model = vt::writeSortformerFixture(fixtureFolder("vornic-sortformer-exit") / "sortformer.mlmodelc");
  return [model] { SortformerDiarizer().initialize(model); };
}

std::function<void()> lseendLoads() {
  const auto paths = vt::writeLSEENDFixture(fixtureFolder("vornic-lseend-exit"));
  return [paths] {
    LSEENDDiarizer(ComputeUnits::cpuOnly)
        .initialize(LSEENDModelDescriptor{ModelNames::LSEEND::Variant::callhome, paths.model, paths.metadata});
  };
}

const vt::ExitWork kSortformerWork{"sortformer", [] { return diarizations(kEngines[0]); }};
const vt::ExitWork kLSEENDWork{"lseend", [] { return diarizations(kEngines[1]); }};
const vt::ExitWork kSortformerLoading{"sortformer_loading", sortformerLoads};
const vt::ExitWork kLSEENDLoading{"lseend_loading", lseendLoads};
const vt::ExitWork kProgramLongSortformer{"program_long_sortformer", programLongSortformerDiarizations};
const vt::ExitWork kProgramLongLSEEND{"program_long_lseend", programLongLSEENDDiarizations};

class StreamingDiarizerWorkExitTest : public ::testing::TestWithParam<vt::ExitWork> {};

TEST_P(StreamingDiarizerWorkExitTest, ExitWhileTwoThreadsWork) {
  vt::expectCleanExitWhileWorking(GetParam().name, GetParam().setUp);
}

TEST_P(StreamingDiarizerWorkExitTest, CtrlCEndsWithItsStatus) {
  vt::expectCtrlCEndsWithItsStatus(GetParam().name, GetParam().setUp);
}

// Loads only: the whole-recording and live work is the table above's first test.
INSTANTIATE_TEST_SUITE_P(Loading, StreamingDiarizerWorkExitTest, ::testing::Values(kSortformerLoading, kLSEENDLoading),
                         vt::exitWorkName);
INSTANTIATE_TEST_SUITE_P(ProgramLong, StreamingDiarizerWorkExitTest,
                         ::testing::Values(kProgramLongSortformer, kProgramLongLSEEND), vt::exitWorkName);

class StreamingDiarizerHostExitTest : public ::testing::TestWithParam<vt::ExitWork> {};

// Before (progress): the callback, waiting for the host's lock with the diarizer's lock held,
// kept exit waiting for ever.
TEST_P(StreamingDiarizerHostExitTest, HostExitsHoldingTheLockItsLogTakes) {
  vt::expectCleanExitFromAHostHoldingItsLock(GetParam().name, GetParam().setUp);
}

INSTANTIATE_TEST_SUITE_P(
    Work, StreamingDiarizerHostExitTest,
    ::testing::Values(kSortformerLoading, kLSEENDLoading,
                      vt::ExitWork{"sortformer_progress", [] { return diarizationsReportingProgress(kEngines[0]); }},
                      vt::ExitWork{"lseend_progress", [] { return diarizationsReportingProgress(kEngines[1]); }},
                      kProgramLongSortformer, kProgramLongLSEEND),
    vt::exitWorkName);

// A host that releases its diarizer at exit (its destructor keeps the last timeline and calls
// cleanup()) while a thread of its own diarizes whole recordings, and exit comes while that
// thread is in the progress callback: one that takes 1.5 s (longer than exit waits for caller
// code), one that waits for the host's lock (which the host's fatal path holds as it exits), and
// one of 0.5 s. Each must end with status 0.
struct ReleaseAtExit {
  std::string name;
  const Engine* engine;
  // The callback's own time; 0: it waits for the host's lock instead.
  std::chrono::milliseconds callback;
};
void PrintTo(const ReleaseAtExit& row, std::ostream* out) { *out << row.name; }

Diarizer* gReleasedDiarizer = nullptr;

[[noreturn]] void hostReleasingItsDiarizerAtExit(const ReleaseAtExit& row) {
  static const Engine& engine = *row.engine;
  static const std::chrono::milliseconds callback = row.callback;
  static auto* hostLock = new std::mutex;
  static std::atomic<bool> inCallback{false};
  gReleasedDiarizer = engine.load();
  struct Host {
    ~Host() {
      const auto last = gReleasedDiarizer->timeline();
      gReleasedDiarizer->cleanup();
      std::fprintf(stderr, "host: released its diarizer (%d frames kept)\n", last ? last->numFrames() : -1);
    }
  };
  static Host host;
  std::thread([] {
    const auto* audio = thirtySeconds(engine.sampleRate);
    try {
      for (;;)
        gReleasedDiarizer->processComplete(*audio, engine.sampleRate, std::nullopt, true,
                                           [](int64_t, int64_t, int64_t) {
                                             inCallback = true;
                                             if (callback.count() == 0) {
                                               const std::lock_guard lock(*hostLock);
                                               std::fprintf(stderr, "host log: progress\n");
                                             } else {
                                               std::this_thread::sleep_for(callback);
                                             }
                                           });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
    }
  }).detach();
  if (callback.count() == 0) hostLock->lock();  // the fatal path: its last line, then exit
  while (!inCallback) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}

class StreamingDiarizerReleaseAtExitTest : public ::testing::TestWithParam<ReleaseAtExit> {};

// Before (1.5 s, host's lock): the callback ran with the diarizer's lock held, so the host's
// timeline() and cleanup() at exit waited for a thread that exit had stopped waiting for (it
// ended itself on its way back, lock held) or that waited for the exiting thread: both hung.
TEST_P(StreamingDiarizerReleaseAtExitTest, HostReleasesItsDiarizerAtExitWhileACallbackRuns) {
  const ReleaseAtExit& row = GetParam();
  int runs = 3;
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (int run = 0; run < runs; ++run) {
    const std::string key = row.name + ": exit during the progress callback, run " + std::to_string(run);
    const auto child = vt::runGuardedChild(
        key, [&]() -> std::string { hostReleasingItsDiarizerAtExit(row); }, std::chrono::seconds(60));
    EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
    if (!child.finished) continue;
    vt::expectEndedByExit(key, child);
    EXPECT_NE(child.log.find("host: released its diarizer"), std::string::npos) << key << "\n" << child.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Progress, StreamingDiarizerReleaseAtExitTest,
    ::testing::Values(ReleaseAtExit{"sortformer_slow_callback", &kEngines[0], std::chrono::milliseconds(1500)},
                      ReleaseAtExit{"sortformer_host_lock_callback", &kEngines[0], std::chrono::milliseconds(0)},
                      ReleaseAtExit{"sortformer_short_callback", &kEngines[0], std::chrono::milliseconds(500)},
                      ReleaseAtExit{"lseend_slow_callback", &kEngines[1], std::chrono::milliseconds(1500)},
                      ReleaseAtExit{"lseend_host_lock_callback", &kEngines[1], std::chrono::milliseconds(0)},
                      ReleaseAtExit{"lseend_short_callback", &kEngines[1], std::chrono::milliseconds(500)}),
    [](const ::testing::TestParamInfo<ReleaseAtExit>& info) { return info.param.name; });

class StreamingDiarizerCtrlCTest : public ::testing::TestWithParam<vt::ExitWork> {};

TEST_P(StreamingDiarizerCtrlCTest, CtrlCEndsWithItsStatus) {
  vt::expectCtrlCEndsWithItsStatus(GetParam().name, GetParam().setUp);
}

INSTANTIATE_TEST_SUITE_P(Diarization, StreamingDiarizerCtrlCTest, ::testing::Values(kSortformerWork, kLSEENDWork),
                         vt::exitWorkName);

// A progress callback: before, back from it, processComplete took its lock again and counted its
// recording done on the destroyed diarizer.
TEST(StreamingDiarizerDestroyedAtExitTest, BackFromAProgressCallbackTouchesNothingOfTheDestroyedDiarizer) {
  vt::expectNoThreadTouchesADestroyedEngine(
      "sortformer progress callback",
      [] {
        const std::filesystem::path folder = (new vt::TempDir("vornic-sortformer-exit"))->path();
        vt::removeAtExit(folder);
        const auto model = vt::writeSortformerFixture(folder / "sortformer.mlmodelc");
        const auto* audio = thirtySeconds(16000);
        return std::function<void()>([model, audio] {
          static vt::InPages<SortformerDiarizer> diarizer;
          static const bool ready = (diarizer->initialize(model), true);
          (void)ready;
          diarizer->processComplete(*audio, 16000.0, std::nullopt, true,
                                    [](int64_t, int64_t, int64_t) { vt::slowOnceTheProgramQuits(); });
        });
      },
      "Diarization not started: the process is exiting");
}

// A predicate: before, back from it, the timeline took its lock on the destroyed timeline. The
// reset runs no model, so exit never waited for it: it returns having done nothing more.
TEST(StreamingDiarizerDestroyedAtExitTest, BackFromAPredicateTouchesNothingOfTheDestroyedTimeline) {
  vt::expectNoThreadTouchesADestroyedEngine(
      "timeline predicate",
      [] {
        return std::function<void()>([] {
          static vt::InPages<DiarizerTimeline> timeline([] {
            DiarizerTimelineConfig config;
            config.numSpeakers = 2;
            return config;
          }());
          timeline->upsertSpeaker(std::string("Ana"), 0);
          timeline->resetKeepingSpeakersWhere([](const DiarizerSpeaker&) {
            vt::slowOnceTheProgramQuits();
            return true;
          });
        });
      },
      vt::kTheCallReturned);
}

}  // namespace
}  // namespace vornic
