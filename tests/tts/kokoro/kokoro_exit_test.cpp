// Exit while Kokoro synthesises: every public call that runs the voice's models, as a program
// that exits from main or another thread, and as a host whose log observer takes the host's own
// lock while its fatal path exits holding it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_g2p.h"
#include "tests/support/guarded_child.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "tests/tts/kokoro/kokoro_test_support.h"
#include "vornic/core/app_logger.h"
#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/kokoro_tts_manager.h"
#include "vornic/tts/shared/tts_models.h"
#include "vornic/tts/text/g2p_model.h"
#include "vornic/tts/text/kokoro_vocabulary.h"
#include "vornic/tts/text/lexicon_asset_manager.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;

// A few chunks, and words outside the fixture lexicon: the pronunciation model runs too (and
// loads in the program's first calls).
const std::string kText = "Hello world. This is a longer text, spoken in a few chunks of its own. Zyx qwv.";

// An initialised manager over a Kokoro home of the child's own, never destroyed; the folder goes
// at exit, after the work exit waits for.
struct LastingManager {
  KokoroTtsManager* tts;
  fs::path folder;
};
LastingManager lastingManager() {
  auto* home = new testing::KokoroHome;
  testing::removeAtExit(home->home.home.path());
  testing::writeDefaultFixtureG2P(home->kokoro());
  // Loaded afresh from this home in the child's first calls, whatever its parent loaded.
  G2PModel::shared().unloadForTesting();
  auto* tts = new KokoroTtsManager;
  tts->initialize();
  return {tts, home->home.home.path()};
}

std::function<void()> synthesize(const LastingManager& m) {
  return [tts = m.tts] { tts->synthesize(kText); };
}
std::function<void()> synthesizeDetailed(const LastingManager& m) {
  return [tts = m.tts] { tts->synthesizeDetailed(kText); };
}
std::function<void()> saysAnything(const LastingManager& m) {
  return [tts = m.tts] { tts->saysAnything(kText); };
}
std::function<void()> synthesizeToFile(const LastingManager& m) {
  return [m] {
    static std::atomic<int> next{0};
    m.tts->synthesizeToFile(kText, m.folder / ("spoken-" + std::to_string(next++ % 4) + ".wav"));
  };
}

// The same on a manager that lives for the program (over the same home), destroyed by exit.
std::function<void()> programLongSynthesize(const LastingManager&) {
  static KokoroTtsManager tts;
  tts.initialize();
  return [] { tts.synthesize(kText); };
}

struct Call {
  const char* id;
  const char* name;
  std::function<void()> (*work)(const LastingManager&);
};
const Call kCalls[] = {
    {"Synthesize", "synthesize", synthesize},
    {"SynthesizeDetailed", "synthesizeDetailed", synthesizeDetailed},
    {"SaysAnything", "saysAnything", saysAnything},
    {"SynthesizeToFile", "synthesizeToFile", synthesizeToFile},
    {"ProgramLongSynthesize", "synthesize on a manager that lives for the program", programLongSynthesize},
};

void PrintTo(const Call& call, std::ostream* out) { *out << call.name; }

class KokoroExitTest : public ::testing::TestWithParam<Call> {};

TEST_P(KokoroExitTest, ExitWhileTwoThreadsCallItEndsCleanly) {
  testing::expectCleanExitWhileWorking(GetParam().name, [work = GetParam().work] { return work(lastingManager()); });
}

// Before, the lane logging a chunk into the host's observer waited for the host's lock and exit
// waited for that lane: 0 of 3 programs ended (killed after 40 s).
// The observer now runs on the logger's own thread: it holds no engine thread, and exit lets go
// of it once its short wait for caller code has passed.
TEST_P(KokoroExitTest, ExitFromAHostHoldingItsLogsLockEndsCleanly) {
  testing::expectCleanExitFromAHostHoldingItsLock(GetParam().name,
                                                  [work = GetParam().work] { return work(lastingManager()); });
}

INSTANTIATE_TEST_SUITE_P(Calls, KokoroExitTest, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<Call>& info) { return std::string(info.param.id); });

// Loads that log into the host's observer while another synthesis reaches the same lock: the
// observer holds the load up at its message (as a host's observer waiting for its own lock
// would), the host takes its lock and exits holding it, so the observer never returns. Before,
// each load logged holding a lock of its own that the other thread's work then waited for with
// nothing to end the wait, and exit waited for that work: 3 of 3 programs hung (killed after
// 60 s) in each row (the pronunciation model's row was mended first, the others with it).
// The observer now runs on the logger's own thread: it holds no engine thread, and exit lets go
// of it once its short wait for caller code has passed.
struct HeldLoad {
  const char* id;
  // The start of the message the observer holds up.
  const char* message;
  // Makes the work two threads run, whose first calls make the load.
  std::function<void()> (*setUp)();
};
void PrintTo(const HeldLoad& load, std::ostream* out) { *out << load.id; }

const HeldLoad kHeldLoads[] = {
    // Every initialize() reaches the vocabulary.
    {"VocabularyFirstLoad", "Loaded 31 vocabulary entries",
     [] {
       LastingManager m = lastingManager();
       KokoroVocabulary::shared().unloadForTesting();
       return std::function<void()>([tts = m.tts] { tts->initialize(); });
     }},
    // A synthesis on a variant the manager's model cache has not loaded yet.
    {"ModelCacheLoadsAMissingVariant", "Loaded Kokoro 15s model from cache",
     [] {
       lastingManager();
       auto* tts = new KokoroTtsManager("af_heart", 0, std::nullopt, ComputeUnits::all,
                                        std::make_shared<KokoroModelCache>());
       tts->initialize(TtsModels::download(std::set<TtsModels::Variant>{TtsModels::Variant::fiveSecond}));
       return std::function<void()>(
           [tts] { tts->synthesize(kText, std::nullopt, 1.0f, 0, TtsModels::Variant::fifteenSecond); });
     }},
    // The pronunciation model, which a synthesis loads on its first word.
    {"PronunciationModelLoad", "Loaded G2P vocab", [] { return synthesize(lastingManager()); }},
    // A synthesis whose lexicon file is gone and cannot be fetched: it goes on with the lexicon
    // it has, after a warning.
    {"LexiconFetch", "Downloading us_lexicon_cache.json",
     [] {
       LastingManager m = lastingManager();
       fs::remove(TtsModels::kokoroModelFolder(TtsModels::getCacheDirectory()) /
                  LexiconAssetManager::lexiconCacheFileName);
       return synthesize(m);
     }},
};

class KokoroHeldLoadExitTest : public ::testing::TestWithParam<HeldLoad> {};

TEST_P(KokoroHeldLoadExitTest, ExitWhileTheObserverHoldsUpTheLoadEndsCleanly) {
  int runs = 3;
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (int run = 0; run < runs; ++run) {
    const std::string key = std::string(GetParam().id) + ": run " + std::to_string(run);
    const auto child = testing::runGuardedChild(
        key,
        [load = GetParam()]() -> std::string {
          static auto* hostLock = new std::mutex;
          static std::atomic<bool> loading{false};
          static const char* held = load.message;
          auto* work = new std::function<void()>(load.setUp());
          AppLogger::setObserver(
              [](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
                if (message.starts_with(held) && !loading.exchange(true)) {
                  // The host takes its lock meanwhile, and the other thread reaches the load's lock.
                  std::this_thread::sleep_for(std::chrono::milliseconds(600));
                }
                std::lock_guard lock(*hostLock);
                std::fprintf(stderr, "host log: %.*s\n", static_cast<int>(message.size()), message.data());
              });
          testing::startTwoWorkers(work);
          if (!testing::eventually([] { return loading.load(); }, std::chrono::seconds(120))) std::_Exit(3);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          hostLock->lock();
          std::exit(0);
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
    if (!child.finished) continue;
    testing::expectEndedByExit(key, child);
  }
}

INSTANTIATE_TEST_SUITE_P(Loads, KokoroHeldLoadExitTest, ::testing::ValuesIn(kHeldLoads),
                         [](const ::testing::TestParamInfo<HeldLoad>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace vornic
