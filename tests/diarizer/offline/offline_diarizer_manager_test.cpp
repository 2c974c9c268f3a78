#include "vornic/diarizer/offline/offline_diarizer_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/audio_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_model.h"
#include "tests/support/log_recorder.h"
#include "tests/support/offline_diarizer_fixtures.h"
#include "tests/support/temp_dir.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
namespace vt = vornic::testing;

const fs::path kData = fs::path(VORNIC_OFFLINE_TEST_DATA);

struct Turn {
  double start, end;
  std::string speaker;
};

std::vector<Turn> referenceTurns() {
  std::ifstream in(kData / "dialogue_turns.txt");
  std::vector<Turn> turns;
  Turn t;
  while (in >> t.start >> t.end >> t.speaker) turns.push_back(t);
  return turns;
}

// Diarization error rate on 10 ms frames: missed speech, false alarms and confusion under the
// best one-to-one mapping of hypothesis speakers onto reference speakers, over reference speech.
double diarizationErrorRate(const std::vector<Turn>& reference, const std::vector<TimedSpeakerSegment>& hypothesis) {
  double end = 0;
  for (const auto& t : reference) end = std::max(end, t.end);
  for (const auto& s : hypothesis) end = std::max(end, static_cast<double>(s.endTimeSeconds));
  const auto frames = static_cast<size_t>(end / 0.01) + 1;
  std::vector<std::string> ref(frames), hyp(frames);
  for (const auto& t : reference)
    for (size_t f = static_cast<size_t>(t.start / 0.01); f < std::min(frames, static_cast<size_t>(t.end / 0.01)); ++f)
      ref[f] = t.speaker;
  for (const auto& s : hypothesis)
    for (size_t f = static_cast<size_t>(s.startTimeSeconds / 0.01);
         f < std::min(frames, static_cast<size_t>(s.endTimeSeconds / 0.01)); ++f)
      hyp[f] = s.speakerId;
  std::map<std::pair<std::string, std::string>, double> together;
  std::set<std::string> hypSpeakers;
  double speech = 0, miss = 0, falseAlarm = 0;
  for (size_t f = 0; f < frames; ++f) {
    if (!ref[f].empty()) ++speech;
    if (!ref[f].empty() && hyp[f].empty()) ++miss;
    if (ref[f].empty() && !hyp[f].empty()) ++falseAlarm;
    if (!ref[f].empty() && !hyp[f].empty()) ++together[{hyp[f], ref[f]}];
    if (!hyp[f].empty()) hypSpeakers.insert(hyp[f]);
  }
  // Best mapping of the two reference speakers onto distinct hypothesis speakers (or none).
  std::vector<std::string> candidates(hypSpeakers.begin(), hypSpeakers.end());
  candidates.push_back("");
  double best = 0;
  for (const auto& a : candidates)
    for (const auto& b : candidates) {
      if (!a.empty() && a == b) continue;
      best = std::max(best, (a.empty() ? 0 : together[{a, "A"}]) + (b.empty() ? 0 : together[{b, "B"}]));
    }
  double overlapping = 0;
  for (const auto& [key, count] : together) overlapping += count;
  const double confusion = overlapping - best;
  return (miss + falseAlarm + confusion) / speech;
}

class OfflineDiarizerManagerTest : public ::testing::Test {
 protected:
  vt::TempDir dir;
  vt::TempDir temporary{"vornic-tmp"};
  vt::ScopedEnv tmpdir{"TMPDIR", temporary.path().c_str()};
  vt::FakeHub hub;
  vt::ScopedEnv noCustomRegistry{"MODEL_REGISTRY_URL", nullptr};
  vt::ScopedEnv registry{"REGISTRY_URL", hub.baseURL().c_str()};
  vt::ScopedEnv proxy1{"https_proxy", nullptr};
  vt::ScopedEnv proxy2{"http_proxy", nullptr};
  // Amplitude bands matched to the dialogue: the quiet voice is local speaker 0, the loud one 1.
  vt::OfflineFixtureSpec spec{.bands = {0.001, 0.015, 10.0}, .smoothingFrames = 15};

  fs::path repository() const { return dir / "speaker-diarization"; }

  static OfflineDiarizerConfig config() {
    OfflineDiarizerConfig c;
    // The fixture embeddings of one voice agree to about 0.9 in cosine, the two voices to 0.7.
    c.clusteringThreshold() = 0.85;
    // Pauses between words are bridged, so a turn is not cut into pieces shorter than a second.
    c.minGapDuration() = 0.5;
    c.clustering.kMeansSeed = 11;
    return c;
  }
  OfflineDiarizerManager manager(const OfflineDiarizerConfig& c = config()) {
    if (!fs::exists(repository())) vt::writeOfflineDiarizerRepository(repository(), spec);
    OfflineDiarizerManager m(c);
    m.prepareModels(dir.path());
    return m;
  }
  size_t temporaryFiles() const { return static_cast<size_t>(std::distance(fs::directory_iterator(temporary.path()), {})); }
};

TEST_F(OfflineDiarizerManagerTest, DiarizesATwoVoiceDialogue) {
  auto m = manager();
  const auto result = m.process(kData / "dialogue.flac");
  const double der = diarizationErrorRate(referenceTurns(), result.segments);
  std::ostringstream hypothesis;
  for (const auto& s : result.segments)
    hypothesis << s.speakerId << " " << s.startTimeSeconds << "-" << s.endTimeSeconds << "\n";
  // The fixture segmentation tells voices by loudness alone, so the quiet first word of a turn
  // can go to the other voice (measured: 0.18); one speaker for both voices costs about half.
  EXPECT_LT(der, 0.25) << hypothesis.str();
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  for (const auto& s : result.segments) {
    EXPECT_EQ(s.embedding.size(), 256u);
    const auto& entry = result.speakerDatabase->at(s.speakerId);
    ASSERT_EQ(entry.size(), s.embedding.size());
    for (size_t i = 0; i < entry.size(); ++i) EXPECT_NEAR(entry[i], s.embedding[i], 1e-4 * (1 + std::fabs(entry[i])));
  }
  ASSERT_TRUE(result.timings);
  EXPECT_GT(result.timings->audioLoadingSeconds(), 0);
  EXPECT_GT(result.timings->segmentationSeconds(), 0);
  EXPECT_GE(result.timings->postProcessingSeconds(), 0);
  EXPECT_EQ(temporaryFiles(), 0u) << "the converted samples are removed";
}

// Before: the bounds were checked on the warm start's clusters, so a start of two clusters of
// which VBx emptied one passed a request for 2 speakers and one speaker came out.
TEST_F(OfflineDiarizerManagerTest, SpeakerBoundsAndExport) {
  testing::LogRecorder log;
  // A loose threshold starts with the voices together and one lone embedding apart; a large
  // psi makes VBx sure enough to fold that one in, leaving one cluster for two voices.
  auto c = config().withSpeakers(2);
  c.clusteringThreshold() = 0.7;
  c.embeddingExportPath() = (dir / "embeddings.json").string();
  vt::writeOfflineDiarizerRepository(repository(), spec);
  vt::writePldaParameters(repository() / "plda-parameters.json", std::vector<float>(128, 100.0f));
  auto m = manager(c);
  const auto result = m.process(kData / "dialogue.flac");
  EXPECT_TRUE(log.contains(AppLogger::Level::debug, "VBx warm start clusters: 2 "));
  EXPECT_TRUE(log.contains(AppLogger::Level::info, "Speaker count 1 outside bounds [2, 2]; re-clustering to 2"));
  std::set<std::string> speakers;
  for (const auto& s : result.segments) speakers.insert(s.speakerId);
  EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));
  EXPECT_LT(diarizationErrorRate(referenceTurns(), result.segments), 0.25);
  const auto exported = nlohmann::json::parse(vt::readFile(dir / "embeddings.json"));
  ASSERT_FALSE(exported.empty());
  std::set<int> clusters;
  for (const auto& record : exported) clusters.insert(record["cluster"].get<int>());
  EXPECT_EQ(clusters, (std::set<int>{0, 1}));

  // A failing export fails the run, although the segments were computed.
  c.embeddingExportPath() = (dir / "missing" / "e.json").string();
  OfflineDiarizerManager failing(c);
  failing.initialize(*m.models());
  EXPECT_THROW(failing.process(kData / "dialogue.flac"), std::system_error);
  EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_F(OfflineDiarizerManagerTest, BadInputFailsCleanly) {
  // An invalid configuration fails before any model is looked for.
  auto c = config();
  c.embeddingBatchSize() = 64;
  OfflineDiarizerManager unprepared(c);
  try {
    unprepared.process(std::vector<float>(16000, 0.1f));
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::invalidBatchSize);
    EXPECT_STREQ(e.what(), "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  EXPECT_FALSE(unprepared.models());
  EXPECT_TRUE(hub.requests().empty());

  auto m = manager();
  for (const auto& audio : {std::vector<float>{}, std::vector<float>(48000, 0.0f)}) {
    try {
      m.process(audio);
      ADD_FAILURE();
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
  }
  // Before: a NaN or infinite sample was diarized as if it were audio.
  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    auto audio = vt::sine(300, 16000, 16000 * 25);
    audio[16000 * 21 + 7] = bad;
    try {
      m.process(audio);
      ADD_FAILURE() << bad;
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
      EXPECT_NE(std::string(e.what()).find("not a finite number"), std::string::npos) << e.what();
    }
  }
  vt::writeFile(dir / "broken.wav", "RIFF not really");
  EXPECT_ANY_THROW(m.process(dir / "broken.wav"));
  EXPECT_ANY_THROW(m.process(dir / "absent.wav"));
  EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_F(OfflineDiarizerManagerTest, AFailingStageStopsBothAndIsReported) {
  auto m = manager();
  std::vector<float> audio(40 * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = (i / 8000) % 2 ? 0.01f : -0.01f;

  // The segmentation fails on its first batch: the embedding stage ends with its error.
  auto broken = spec;
  broken.rankTwoOutput = true;
  auto models = *m.models();
  models.segmentationModel = Model::load(vt::writeOfflineSegmentationModel(dir / "RankTwo.mlmodelc", broken));
  OfflineDiarizerManager segmentationFails(config());
  segmentationFails.initialize(models);
  try {
    segmentationFails.process(audio);
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_NE(std::string(e.what()).find("does not match the input batch"), std::string::npos) << e.what();
  }

  // The PLDA projection fails: that error, not a cancellation, reaches the caller.
  vt::FixtureModelSpec wrong;
  wrong.source = R"(
def forward(self, x: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out: Dict[str, Tensor] = {}
    out["other"] = x["embedding"]
    return out
)";
  wrong.description.inputs = {vt::feature("embedding", {-1, 256})};
  wrong.description.outputs = {vt::feature("other", {-1, 256})};
  models = *m.models();
  models.pldaRhoModel = Model::load(vt::writeFixtureModel(dir / "NoRho.mlmodelc", wrong));
  OfflineDiarizerManager embeddingFails(config());
  embeddingFails.initialize(models);
  try {
    embeddingFails.process(audio);
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_STREQ(e.what(), "Processing failed: PldaRho model did not produce rho output");
  }

  // The caller's stop reaches both stages.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(m.process(audio, stop.get_token()), OfflineCancellationError);
}

// Preparing the models used to delete the "speaker-diarization" folder before its fallback
// load, losing files that could not be fetched again.
TEST_F(OfflineDiarizerManagerTest, AFailedFallbackPutsTheFolderBack) {
  vt::writeOfflineDiarizerRepository(repository(), spec);
  vt::writeFile(repository() / "Segmentation.mlmodelc/model.pt", "broken");
  vt::writeFile(repository() / "notes.txt", "kept");
  testing::LogRecorder log;
  OfflineDiarizerManager m(config());
  EXPECT_ANY_THROW(m.prepareModels(dir.path()));
  EXPECT_TRUE(log.contains(AppLogger::Level::error, "Fallback offline diarizer model load failed: "));
  EXPECT_EQ(vt::readFile(repository() / "notes.txt"), "kept");
  EXPECT_FALSE(m.models());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "nothing left beside the folder";
}

// Before: the saved copy was named after the process id alone, so one manager's fallback
// deleted the copy that another manager of the same process had put aside.
TEST_F(OfflineDiarizerManagerTest, AFallbackLeavesOtherSavedCopiesAlone) {
  vt::writeOfflineDiarizerRepository(repository(), spec);
  vt::writeFile(repository() / "Segmentation.mlmodelc/model.pt", "broken");
  const fs::path other = dir / ("speaker-diarization.aside-" + std::to_string(::getpid()));
  vt::writeFile(other / "saved.txt", "another manager's copy");
  OfflineDiarizerManager m(config());
  EXPECT_ANY_THROW(m.prepareModels(dir.path()));
  EXPECT_EQ(vt::readFile(other / "saved.txt"), "another manager's copy");
  EXPECT_TRUE(fs::exists(repository() / "Segmentation.mlmodelc/model.pt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2) << "no copy of this manager's is left";
}

// Before: the cached entry was renamed onto an empty folder, which fails for a link (a model
// folder kept on another disk) or a file; the fallback then loaded the same broken files. Later
// the whole folder (or link) was set aside and fetched anew, the other models beside these with
// it: now only the file that cannot be read is fetched again, where it is, a link's target
// included.
TEST_F(OfflineDiarizerManagerTest, TheFallbackFetchesTheBrokenFileAgainAndSetsAStrayFileAside) {
  vt::TempDir served, nothing, elsewhere;
  vt::writeOfflineDiarizerRepository(served.path(), spec);
  const std::string remote = Repo(Repo::diarizer).remotePath();
  const fs::path target = elsewhere / "models";
  enum class Entry { folder, link, file };
  const auto plant = [&](Entry entry) {
    fs::remove_all(repository());
    fs::remove_all(target);
    if (entry == Entry::file) return vt::writeFile(repository(), "not a folder");
    const fs::path broken = entry == Entry::link ? target : repository();
    vt::writeOfflineDiarizerRepository(broken, spec);
    // The models load, so the store's own retry keeps them; the manager's fallback must refetch.
    vt::writeFile(broken / "plda-parameters.json", "broken");
    if (entry == Entry::link) fs::create_directory_symlink(target, repository());
  };
  const auto onlyTheEntryIsLeft = [&] { return std::distance(fs::directory_iterator(dir.path()), {}) == 1; };

  for (const Entry entry : {Entry::folder, Entry::link, Entry::file}) {
    SCOPED_TRACE(static_cast<int>(entry));
    // The hub has nothing: the entry comes back as it was.
    hub.addRepository(remote, nothing.path());
    plant(entry);
    OfflineDiarizerManager failing(config());
    EXPECT_ANY_THROW(failing.prepareModels(dir.path()));
    EXPECT_TRUE(onlyTheEntryIsLeft());
    if (entry == Entry::link) {
      EXPECT_EQ(fs::read_symlink(repository()), target);
    }
    if (entry == Entry::file) {
      EXPECT_EQ(vt::readFile(repository()), "not a folder");
    }
    if (entry == Entry::folder) {
      EXPECT_EQ(vt::readFile(repository() / "plda-parameters.json"), "broken");
    }

    // The hub has the models: a folder or a link gets the file fetched again in place; a file is
    // replaced by a new folder.
    hub.addRepository(remote, served.path());
    OfflineDiarizerManager m(config());
    EXPECT_NO_THROW(m.prepareModels(dir.path()));
    EXPECT_TRUE(m.models());
    EXPECT_TRUE(onlyTheEntryIsLeft());
    EXPECT_EQ(fs::is_symlink(repository()), entry == Entry::link);
    EXPECT_TRUE(fs::is_directory(repository()));
    EXPECT_EQ(vt::readFile(repository() / "plda-parameters.json"),
              vt::readFile(served / "plda-parameters.json"));
    EXPECT_EQ(fs::exists(target / "plda-parameters.json"), entry == Entry::link);
    EXPECT_EQ(vt::hiddenEntries(dir.path()), std::vector<std::string>{});
  }
}

// Before: a fallback killed while it fetched the models again left its copy of the old
// repository ("speaker-diarization.aside-XXXXXX") beside the cache for good. Killed starts leave
// nothing behind once the next one has run.
TEST_F(OfflineDiarizerManagerTest, KilledFallbacksLeaveNoCopyBehind) {
  vt::TempDir served;
  vt::writeOfflineDiarizerRepository(served.path(), spec);
  const std::string remote = Repo(Repo::diarizer).remotePath();
  hub.addRepository(remote, served.path());
  for (int held = 1; held <= 2; ++held) {
    // A damaged model, which the load fetches again; it is killed meanwhile. The child dies
    // before any model runs: a forked child must not start the parent's threads.
    fs::remove_all(repository());
    vt::writeOfflineDiarizerRepository(repository(), spec);
    fs::remove(repository() / "Segmentation.mlmodelc" / "coremldata.bin");
    hub.injectFault(vt::FakeHub::filePath(remote, "Segmentation.mlmodelc/model.pt"), vt::FakeHub::Fault::held(1));
    EXPECT_EQ(vt::runAndKillWhen([&] { return hub.heldCount() == held; },
                                 [&] { OfflineDiarizerManager(config()).prepareModels(dir.path()); }),
              "");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "nothing is set aside beside the folder";
  EXPECT_TRUE(fs::exists(repository() / "Embedding.mlmodelc" / "model.pt"));

  OfflineDiarizerManager m(config());
  EXPECT_NO_THROW(m.prepareModels(dir.path()));
  EXPECT_TRUE(m.models());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "only the repository folder";
  EXPECT_EQ(vt::hiddenEntries(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vornic
