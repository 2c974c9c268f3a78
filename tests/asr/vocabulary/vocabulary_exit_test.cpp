// Exit while the custom vocabulary's spotter works: the process ends with status 0, whichever
// thread exits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/asr/exit_test_support.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_ctc_spotter.h"
#include "vornic/asr/vocabulary/ctc_keyword_spotter.h"
#include "vornic/asr/vocabulary/ctc_models.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;

// Spotting passes over 20 s recordings (two passes of 15 s, overlapping), which two threads run.
std::function<void()> spotting(const CtcKeywordSpotter* spotter) {
  auto* vocabulary = new CustomVocabularyContext;
  vocabulary->terms = {
      CustomVocabularyTerm("kube", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{38, 22, 3, 6})};
  std::vector<std::pair<int, int>> script;
  for (int frame = 10; frame < 180; frame += 7) script.emplace_back(frame, 38);
  auto* audio = new std::vector<float>(testing::fixtureCtcSpotterAudio(script, 20 * 16000));
  return [spotter, vocabulary, audio] { (void)spotter->spotKeywordsWithLogProbs(*audio, *vocabulary); };
}

// Before: exit destroyed what a spotting pass's models used while it still ran.
TEST(VocabularyExitTest, ExitWhileTwoThreadsSpotTermsEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureCtcSpotterRepository(folder / "ctc"); });
  const fs::path folder = fixtures / "ctc";
  testing::expectCleanExitWhileWorking("CTC spotter, 20 s recordings", [folder] {
    return spotting(new CtcKeywordSpotter(CtcModels::loadDirect(folder), 1024));
  });
}

// The program's first loads are the workers' own: what the model runtime builds during them must
// outlast exit's wait for them.
TEST(VocabularyExitTest, ExitWhileTwoThreadsMakeTheFirstLoadsEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureCtcSpotterRepository(folder / "ctc"); });
  const fs::path folder = fixtures / "ctc";
  testing::expectCleanExitWhileWorking("CTC models, first loads", [folder] {
    return std::function<void()>([folder] { (void)CtcModels::loadDirect(folder); });
  });
}

// A spotter that lives for the program: exit destroys it once the passes under way end.
TEST(VocabularyExitTest, ExitWhileTwoThreadsSpotTermsWithASpotterThatLivesForTheProgramEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(
      [](const fs::path& folder) { testing::writeFixtureCtcSpotterRepository(folder / "ctc"); });
  const fs::path folder = fixtures / "ctc";
  testing::expectCleanExitWhileWorking("CTC spotter that lives for the program", [folder] {
    static const CtcKeywordSpotter spotter(CtcModels::loadDirect(folder), 1024);
    return spotting(&spotter);
  });
}

}  // namespace
}  // namespace vornic
