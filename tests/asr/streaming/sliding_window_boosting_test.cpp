// Vocabulary boosting of confirmed windows and the recovery policy of the sliding-window
// recogniser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "tests/asr/streaming/sliding_window_test_support.h"
#include "tests/support/fixture_ctc_spotter.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/streaming/sliding_window_asr_manager.h"
#include "vornic/asr/vocabulary/ctc_tokenizer.h"

namespace vornic {

// Hands the recovery policy errors that no window raises.
struct SlidingWindowRecoveryProbe {
  // Takes the error by reference, so its dynamic type survives the call and the policy can still
  // tell one kind of error from another.
  static void recover(SlidingWindowAsrManager& manager, const std::exception& error) {
    manager.attemptErrorRecovery(error);
  }
};

namespace {

namespace fs = std::filesystem;
using streamtest::Script;
using streamtest::WindowCall;
using streamtest::streamIndexedAudio;
using streamtest::tokens;
using ::testing::ElementsAre;
using Level = AppLogger::Level;

// One-second windows with no context, confirmed from the first second on.
const SlidingWindowAsrConfig kEverySecond{1, 1, 0, 0, 0, 0.8};

// A vocabulary size other than the usual 1,024, so the blank id is seen to follow it.
testing::FixtureCtcSpotterSpec ctcSpec() {
  testing::FixtureCtcSpotterSpec spec;
  spec.vocabularySize = 600;
  return spec;
}

// The fixture CTC repository, written once per process.
struct CtcFixture {
  // Declared first: the folder exists before the constructor body writes into it and, as members
  // are destroyed in reverse order, it outlives the models and the tokenizer.
  testing::TempDir dir{"vornic-boosting-ctc"};
  CtcModels models;
  std::shared_ptr<const CtcTokenizer> tokenizer;
  CtcFixture() {
    // The repository has to be written before the two loads below, which both read from this
    // folder.
    testing::writeFixtureCtcSpotterRepository(dir.path(), ctcSpec());
    models = CtcModels::loadDirect(dir.path());
    tokenizer = CtcTokenizer::load(dir.path());
  }
};
// Built on the first call and then shared by the tests of the process, so a test must not change
// the models or the files behind them. Tests that need a missing tokenizer remove the per-test
// copy made in SetUp instead.
CtcFixture& ctc() {
  static CtcFixture fixture;
  return fixture;
}

// Terms are named by letter, so three terms give "terma", "termb" and "termc"; more than 26 would
// run past 'z'. Each has the weight 10 and none of the optional fields.
CustomVocabularyContext vocabularyOf(int terms, float minSimilarity = 0.52f) {
  CustomVocabularyContext vocabulary;
  for (int i = 0; i < terms; ++i)
    vocabulary.terms.emplace_back("term" + std::string(1, static_cast<char>('a' + i)), 10.0f, std::nullopt,
                                  std::nullopt, std::nullopt);
  vocabulary.minSimilarity = minSimilarity;
  return vocabulary;
}

// Spotting and rescoring doubles: they record what they were given and answer as scripted.
struct Doubles {
  // Guards the recorded values below, which the tests read under the same lock. The two scripted
  // answers are called without it, so they have to be set before a manager is started.
  std::mutex mutex;
  int spots = 0;
  int rescores = 0;
  // Starts at a value no vocabulary size can give, so a spotter that was never called does not
  // pass for one with the right blank id.
  int blankId = -1;
  size_t spottedSamples = 0;
  float cbw = 0;
  float minSimilarity = 0;
  double margin = 0;
  std::function<CtcKeywordSpotter::SpotKeywordsResult()> spotAnswer = [] {
    CtcKeywordSpotter::SpotKeywordsResult result;
    // One row is enough to make the log probabilities non-empty, which is what lets a window go on
    // from spotting to rescoring.
    result.logProbs = {{0.0f}};
    result.frameDuration = 0.08;
    result.totalFrames = 1;
    return result;
  };
  // Unchanged unless scripted.
  std::function<VocabularyRescorer::RescoreOutput(const std::string&)> rescoreAnswer = [](const std::string& text) {
    return VocabularyRescorer::RescoreOutput{text, {}, false};
  };

  // The installed functions capture this object by pointer, so it must outlive the manager. In the
  // fixture it does: the managers are locals of the test body and go before the fixture's members.
  void install(SlidingWindowAsrManager::Dependencies& deps) {
    deps.spotKeywords = [this](const CtcKeywordSpotter& spotter, const std::vector<float>& samples,
                               const CustomVocabularyContext&) {
      {
        std::lock_guard lock(mutex);
        // Counted before the answer runs, so a spotting call that throws still counts: the
        // "spotting fails" case expects one spot and no rescore.
        ++spots;
        blankId = spotter.blankId();
        spottedSamples = samples.size();
      }
      // Called after the lock is released, so an answer that throws or takes long does not hold up
      // a test reading the counters.
      return spotAnswer();
    };
    // Records only the three tuning values; the timings and the log probabilities are ignored, and
    // the scripted answer depends on the text alone.
    deps.rescore = [this](const VocabularyRescorer&, const std::string& text, const std::vector<TokenTiming>&,
                          const CtcLogProbTable&, double, float cbwGiven, double marginGiven, float minGiven) {
      {
        std::lock_guard lock(mutex);
        ++rescores;
        cbw = cbwGiven;
        minSimilarity = minGiven;
        margin = marginGiven;
      }
      return rescoreAnswer(text);
    };
  }
};

// The recogniser's own lines, without the task's start and end, which come at their own time.
std::vector<testing::LoggedLine> recoveryLines(const testing::LogRecorder& log) {
  // Searching backwards from position 0 can only match at the very start, so the test below drops
  // lines by prefix and keeps a line that merely mentions the task further on.
  std::vector<testing::LoggedLine> out;
  for (auto& line : log.lines())
    if (line.category == "SlidingWindowASR" && line.message.rfind("Recognition task", 0) != 0) out.push_back(line);
  return out;
}

// Stops at the first empty result, whether the stream ended or nothing came within a millisecond;
// the two are not told apart. Call it after finish(), when the updates are already waiting.
std::vector<SlidingWindowTranscriptionUpdate> drain(AsyncStream<SlidingWindowTranscriptionUpdate>& updates) {
  std::vector<SlidingWindowTranscriptionUpdate> out;
  bool timedOut = false;
  while (auto update = updates.next(std::chrono::milliseconds(1), &timedOut)) out.push_back(*update);
  return out;
}

// These windows have no right context, so a stream of whole windows ends with one more window,
// with no chunk of its own, that only ends the stream: the scripted recogniser finds nothing in
// it (the only last window these streams have).
std::function<AsrManager::ChunkResult(size_t, const WindowCall&)> chunksOnly(
    std::function<AsrManager::ChunkResult(size_t, const WindowCall&)> answer) {
  return [answer = std::move(answer)](size_t index, const WindowCall& call) {
    // An unset script is answered like the closing window, with an empty result, so tests that
    // never stream audio need not script anything. Other calls pass through with their index
    // unchanged.
    if (call.isLastChunk || !answer) return AsrManager::ChunkResult{};
    return answer(index, call);
  };
}

class BoostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rescorer reads its tokenizer from the CTC models' cache folder.
    const auto cache = CtcModels::defaultCacheDirectory(ctc().models.variant);
    fs::create_directories(cache);
    // Without an overwrite option copy_file fails if the target exists, so this relies on each
    // test having a cache folder of its own. The copy can then be deleted by a test without harm
    // to the shared fixture.
    fs::copy_file(ctc().dir / "tokenizer.json", cache / "tokenizer.json");
  }

  // Returns a manager that is already running but has no vocabulary yet. The script has to be
  // complete before the call: an answer set later would bypass the chunksOnly wrapper, and a
  // replaced script_ would not reach the factory made here.
  std::unique_ptr<SlidingWindowAsrManager> started(const SlidingWindowAsrConfig& config = kEverySecond) {
    SlidingWindowAsrManager::Dependencies deps;
    deps.batchRecognizerFactory = streamtest::scriptedFactory(script_);
    deps.modelLoader = [this] {
      // Counted before the scripted failure, so a reload that fails is counted too. The models for
      // the start are passed in directly, which leaves this count to recovery alone.
      ++loads_;
      if (loadFailure_) throw AsrModelsError::downloadFailed("hub unreachable");
      return streamtest::vocabularyOnlyModels();
    };
    doubles_.install(deps);
    // Wrapping an answer that is already wrapped changes nothing, so a script may be used for more
    // than one start.
    script_->answer = chunksOnly(script_->answer);
    auto manager = std::make_unique<SlidingWindowAsrManager>(config, deps);
    manager->start(streamtest::vocabularyOnlyModels(), AudioSource::microphone);
    return manager;
  }

  testing::TempDir data_;
  // Needs the path of data_ and so comes after it; it is also destroyed first, before the folder
  // it points to is removed.
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().c_str()};
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  Doubles doubles_;
  // Atomic, as the loader may run on another thread than the test that reads the count and sets
  // the failure flag.
  std::atomic<int> loads_{0};
  std::atomic<bool> loadFailure_{false};
};

// ---- Vocabulary boosting ----

TEST_F(BoostingTest, SettingsFollowTheNumberOfTerms) {
  struct Case {
    int terms;
    float vocabularyMinSimilarity;
    const char* logLine;
    float cbw;
    float minSimilarity;
  };
  // Ten and eleven terms pin the limit from both sides: at eleven the weight falls from 3.0 to 2.5
  // and the minimum similarity rises from 0.52 to 0.6. The third case shows that a short list
  // passes on the vocabulary's own minimum, here 0.7.
  for (const Case& c : {Case{10, 0.52f, "with 10 terms (isLargeVocab: false)", 3.0f, 0.52f},
                        Case{11, 0.52f, "with 11 terms (isLargeVocab: true)", 2.5f, 0.6f},
                        Case{2, 0.7f, "with 2 terms (isLargeVocab: false)", 3.0f, 0.7f}}) {
    SCOPED_TRACE(c.terms);
    testing::LogRecorder log;
    // A confidence of 0.9 is above the threshold of 0.8, so the window is confirmed and gets
    // rescored. The recorded values are not cleared between cases, but neighbouring cases expect
    // different ones, so a skipped rescore would show.
    script_->answer = [](size_t, const WindowCall&) { return tokens({3}, 0.9f); };
    auto manager = started();
    manager->configureVocabularyBoosting(vocabularyOf(c.terms, c.vocabularyMinSimilarity), ctc().models);
    EXPECT_TRUE(log.contains(Level::info, std::string("Vocabulary boosting configured ") + c.logLine));
    streamIndexedAudio(*manager, 0, 16000);
    manager->finish();
    std::lock_guard lock(doubles_.mutex);
    EXPECT_EQ(doubles_.blankId, 600);
    // One second at 16 kHz: the spotter is given the window's own audio, and the closing window
    // does not overwrite the number.
    EXPECT_EQ(doubles_.spottedSamples, 16000u);
    EXPECT_FLOAT_EQ(doubles_.cbw, c.cbw);
    EXPECT_FLOAT_EQ(doubles_.minSimilarity, c.minSimilarity);
    EXPECT_DOUBLE_EQ(doubles_.margin, 0.5);
  }
}

TEST_F(BoostingTest, RescoredTextReachesTheUpdateTheTranscriptsAndFinish) {
  testing::LogRecorder log;
  script_->answer = [](size_t index, const WindowCall&) {
    return index == 0 ? tokens({3, 6}, 0.9f) : tokens({9}, 0.9f);
  };
  doubles_.rescoreAnswer = [](const std::string& text) {
    // Only the first window is rewritten. The second comes back unmodified, so the final text
    // mixes a rescored and a recognised window.
    if (text != "t3 t6") return VocabularyRescorer::RescoreOutput{text, {}, false};
    VocabularyRescorer::RescoreOutput out{"t3 Terma", {}, true};
    // Three kinds of entry: a candidate that was turned down, one that was applied, and one
    // without a candidate. The summary line counts all three, while only the applied one gets an
    // arrow line.
    out.replacements.push_back({"t3", -5, std::string("Termb"), -9, false, "weaker"});
    out.replacements.push_back({"t6", -8, std::string("Terma"), -2, true, "stronger"});
    out.replacements.push_back({"t3 t6", -6, std::nullopt, std::nullopt, false, "no match"});
    return out;
  };
  auto manager = started();
  manager->configureVocabularyBoosting(vocabularyOf(2), ctc().models);
  auto updates = manager->transcriptionUpdates();
  streamIndexedAudio(*manager, 0, 32000);
  EXPECT_EQ(manager->finish(), "t3 Terma t9");
  // The second confirmed window moves the first out of the volatile text, so the rescored wording
  // has to survive that move as well.
  EXPECT_EQ(manager->confirmedTranscript(), "t3 Terma");
  EXPECT_EQ(manager->volatileTranscript(), "t9");

  const auto seen = drain(updates);
  // Two windows give two updates; the closing window finds nothing and sends none.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, "t3 Terma");
  // Rescoring changes the text alone: the ids and timings are still those of "t3 t6", so they no
  // longer spell the text beside them.
  EXPECT_THAT(seen[0].tokenIds, ElementsAre(3, 6));
  EXPECT_EQ(seen[0].tokenTimings.size(), 2u);

  EXPECT_TRUE(log.contains(Level::info, "Vocabulary rescoring applied 3 replacement(s) in streaming chunk"));
  std::vector<std::string> arrows;
  for (const auto& line : log.lines())
    if (line.level == Level::debug && line.message.find("\u2192") != std::string::npos) arrows.push_back(line.message);
  EXPECT_THAT(arrows, ElementsAre("  't6' \u2192 'Terma'"));
}

// The cases stop at successive points: no tokens, not confirmed, spotting throws, no log
// probabilities, and a rescorer that reports no change. The expected counts of spots and rescores
// show how far each window got.
TEST_F(BoostingTest, WindowsThatKeepTheRecognisedText) {
  struct Case {
    const char* name;
    SlidingWindowAsrConfig config;
    AsrManager::ChunkResult window;
    std::function<CtcKeywordSpotter::SpotKeywordsResult()> spot;  // empty: the default answer
    std::function<VocabularyRescorer::RescoreOutput(const std::string&)> rescore;
    int spots;
    int rescores;
    Level level;
    const char* logLine;  // empty: none expected
  };
  auto emptySpot = [] { return CtcKeywordSpotter::SpotKeywordsResult{}; };
  auto failingSpot = []() -> CtcKeywordSpotter::SpotKeywordsResult { throw std::runtime_error("ctc down"); };
  // Returns other text with the modified flag off, to show that the flag decides and not a
  // comparison of the texts.
  auto unchangedButDifferent = [](const std::string&) {
    return VocabularyRescorer::RescoreOutput{"rewritten", {}, false};
  };
  // A threshold of 0.1 confirms the silent window (confidence 0.1).
  const SlidingWindowAsrConfig lowThreshold{1, 1, 0, 0, 0, 0.1};
  for (const Case& c : {
           Case{"no tokens", lowThreshold, tokens({}, 0), {}, {}, 0, 0, Level::debug, ""},
           Case{"unconfirmed", kEverySecond, tokens({3}, 0.5f), {}, {}, 0, 0, Level::debug, ""},
           Case{"unchanged", kEverySecond, tokens({3}, 0.9f), {}, unchangedButDifferent, 1, 1, Level::debug, ""},
           Case{"spotting fails", kEverySecond, tokens({3}, 0.9f), failingSpot, {}, 1, 0, Level::warning,
                "Vocabulary rescoring failed: ctc down"},
           Case{"no log probs", kEverySecond, tokens({3}, 0.9f), emptySpot, {}, 1, 0, Level::debug,
                "Vocabulary rescoring skipped: no log probs from CTC"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogRecorder log;
    script_ = std::make_shared<Script>();
    script_->answer = [&](size_t, const WindowCall&) { return c.window; };
    {
      std::lock_guard lock(doubles_.mutex);
      // The doubles live as long as the test, so the counts would otherwise add up over the cases.
      doubles_.spots = doubles_.rescores = 0;
    }
    // A fresh object supplies the default answers again. They are copied one by one because the
    // mutex makes the whole struct unassignable.
    const auto defaults = Doubles{};
    doubles_.spotAnswer = c.spot ? c.spot : defaults.spotAnswer;
    doubles_.rescoreAnswer = c.rescore ? c.rescore : defaults.rescoreAnswer;
    auto manager = started(c.config);
    manager->configureVocabularyBoosting(vocabularyOf(2), ctc().models);
    auto updates = manager->transcriptionUpdates();
    streamIndexedAudio(*manager, 0, 16000);
    // The window without tokens still sends one update, with empty text, whereas a closing window
    // sends none.
    const std::string expected = c.window.tokens.empty() ? "" : "t3";
    EXPECT_EQ(manager->finish(), expected);
    EXPECT_EQ(manager->volatileTranscript(), expected);
    const auto seen = drain(updates);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, expected);
    std::lock_guard lock(doubles_.mutex);
    EXPECT_EQ(doubles_.spots, c.spots);
    EXPECT_EQ(doubles_.rescores, c.rescores);
    if (*c.logLine) {
      EXPECT_TRUE(log.contains(c.level, c.logLine));
    }
    EXPECT_FALSE(log.contains("Vocabulary rescoring applied"));
  }
}

TEST_F(BoostingTest, FinishKeepsAWindowWhoseSuccessorWasNotConfirmed) {
  // Before: with boosting on, finish() joined the two transcripts, and window A, replaced as
  // volatile text by the unconfirmed B, was lost ("t6 t9").
  const float confidences[] = {0.9f, 0.5f, 0.9f};
  // Gives "t3", "t6" and "t9" at 0.9, 0.5 and 0.9. The closing window would have index 3, past the
  // end of the array, but chunksOnly answers it before this function is reached.
  script_->answer = [&](size_t index, const WindowCall&) {
    return tokens({3 * static_cast<int>(index + 1)}, confidences[index]);
  };
  auto manager = started();
  manager->configureVocabularyBoosting(vocabularyOf(2), ctc().models);
  streamIndexedAudio(*manager, 0, 48000);
  EXPECT_EQ(manager->finish(), "t3 t6 t9");
  // The transcripts themselves keep their lag and replacement rules.
  EXPECT_EQ(manager->confirmedTranscript(), "t6");
  EXPECT_EQ(manager->volatileTranscript(), "t9");
}

TEST_F(BoostingTest, UnreadableTokenizerLeavesBoostingHalfConfigured) {
  // A piece that continues a word: the token text and the joined window texts differ.
  script_->answer = [](size_t, const WindowCall&) { return tokens({4}, 0.9f); };
  auto manager = started();
  // Removes only this test's copy. The CTC models passed in are intact, so the failure comes from
  // building the rescorer.
  fs::remove(CtcModels::defaultCacheDirectory(ctc().models.variant) / "tokenizer.json");
  testing::LogRecorder log;
  EXPECT_THROW(manager->configureVocabularyBoosting(vocabularyOf(2), ctc().models), CtcTokenizer::Error);
  EXPECT_FALSE(log.contains("Vocabulary boosting configured"));
  streamIndexedAudio(*manager, 0, 32000);
  // No rescorer: nothing is rescored and the final text comes from the tokens.
  EXPECT_EQ(manager->finish(), "t4t4");
  std::lock_guard lock(doubles_.mutex);
  EXPECT_EQ(doubles_.spots, 0);
}

TEST_F(BoostingTest, FailedReconfigurationKeepsTheEarlierRescorerWithTheNewSizeSettings) {
  script_->answer = [](size_t, const WindowCall&) { return tokens({3}, 0.9f); };
  auto manager = started();
  manager->configureVocabularyBoosting(vocabularyOf(2), ctc().models);
  fs::remove(CtcModels::defaultCacheDirectory(ctc().models.variant) / "tokenizer.json");
  EXPECT_THROW(manager->configureVocabularyBoosting(vocabularyOf(11), ctc().models), CtcTokenizer::Error);
  streamIndexedAudio(*manager, 0, 16000);
  manager->finish();
  std::lock_guard lock(doubles_.mutex);
  // The second configuration threw, yet the window is still rescored, so the rescorer from the
  // first one is in use.
  EXPECT_EQ(doubles_.rescores, 1);
  // 2.5 is the weight for a long list: the eleven terms of the failed call already set the size,
  // although the rescorer was built for two.
  EXPECT_FLOAT_EQ(doubles_.cbw, 2.5f);
}

// The real spotter over the fixture CTC models and the real rescorer: the recognised "cuber
// netties" becomes the term the audio spells.
TEST_F(BoostingTest, FixtureRecognitionIsCorrectedToTheTerm) {
  const auto spec = ctcSpec();
  const auto ids = ctc().tokenizer->encode("kubernetes");
  std::vector<std::pair<int, int>> spoken;
  // Places one token of the term on each frame from 10 on, so the audio spells it between the
  // frames of "to" and "now".
  for (size_t i = 0; i < ids.size(); ++i) spoken.emplace_back(10 + static_cast<int>(i), ids[i]);
  // 80,000 samples are five seconds at 16 kHz, exactly one window of the configuration used below.
  auto audio = testing::fixtureCtcSpotterAudio(spoken, 80000, spec);
  audio.resize(160000, 0.0f);  // a second, silent window

  // Batch pieces for the words, at frames that match the CTC frames of the audio.
  AsrModels batch = streamtest::vocabularyOnlyModels();
  const std::vector<std::string> words = {"deploy", "to", "cuber", "netties", "now", "done"};
  // The leading mark is the SentencePiece sign for the start of a word, so the pieces are joined
  // with spaces. The ids 2000 to 2005 follow the order of the words.
  for (size_t i = 0; i < words.size(); ++i) batch.vocabulary[2000 + static_cast<int>(i)] = "\u2581" + words[i];
  script_->answer = chunksOnly([](size_t index, const WindowCall&) {
    AsrManager::ChunkResult r;
    if (index == 0) {
      r.tokens = {2000, 2001, 2002, 2003, 2004};
      // "cuber" and "netties" start at frames 10 and 14, over the spoken term, and "now" at 21.
      // The rescorer can only link the words to the term if these times agree with the audio.
      r.timestamps = {0, 5, 10, 14, 21};
    } else {
      r.tokens = {2005};
      r.timestamps = {3};
    }
    r.confidences.assign(r.tokens.size(), 0.95f);
    return r;
  });

  // The functions left empty mean that nothing is doubled but the batch recogniser.
  auto deps = SlidingWindowAsrManager::Dependencies{streamtest::scriptedFactory(script_), {}, {}, {}};
  SlidingWindowAsrManager manager({5, 5, 0, 0, 0, 0.8}, deps);
  CustomVocabularyContext vocabulary;
  // The term carries its token ids, the same ones that were written into the audio.
  vocabulary.terms.emplace_back("Kubernetes", 10.0f, std::nullopt, std::nullopt, ids);
  // Configured before the start here, while the tests that use started() configure a running
  // manager; both orders have to work.
  manager.configureVocabularyBoosting(vocabulary, ctc().models);
  manager.start(batch);
  manager.streamAudio(AudioPCMBuffer::fromMonoFloats(audio, 16000));
  EXPECT_EQ(manager.finish(), "deploy to Kubernetes now done");
  EXPECT_EQ(manager.confirmedTranscript(), "deploy to Kubernetes now");
}

// ---- Error recovery ----

TEST_F(BoostingTest, RecoveryPolicyByCase) {
  using E = SlidingWindowAsrError;
  const auto wrapped = std::make_exception_ptr(std::runtime_error("inner"));
  struct Case {
    // An exception pointer keeps the concrete type, so errors of different classes fit in one
    // table and can be rethrown unsliced.
    std::exception_ptr error;
    const char* warning;
    Level level;
    const char* line;  // empty: no case line
    bool resets;
  };
  // Only a model processing error and an error of a foreign type reset the decoder. The foreign
  // one has no line of its own and goes from the warning straight to the reset.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(E::streamAlreadyExists(AudioSource::system)), "streamAlreadyExists(system)",
       Level::error, "Stream already exists - cannot recover automatically", false},
      {std::make_exception_ptr(E::audioBufferProcessingFailed(wrapped)), "audioBufferProcessingFailed(inner)",
       Level::info, "Recovering from audio buffer error", false},
      {std::make_exception_ptr(E::audioConversionFailed(wrapped)), "audioConversionFailed(inner)", Level::info,
       "Recovering from audio conversion error", false},
      {std::make_exception_ptr(E::modelProcessingFailed(wrapped)), "modelProcessingFailed(inner)", Level::info,
       "Recovering from model processing error - resetting decoder state", true},
      {std::make_exception_ptr(E::invalidConfiguration("x")), "invalidConfiguration(\"x\")", Level::error,
       "Configuration error cannot be recovered automatically", false},
      {std::make_exception_ptr(E::modelsNotLoaded()), "modelsNotLoaded", Level::error,
       "Models not loaded - cannot recover automatically", false},
      {std::make_exception_ptr(E::bufferOverflow()), "bufferOverflow", Level::info,
       "Buffer overflow handled automatically", false},
      {std::make_exception_ptr(ASRError::processingFailed("foreign")), "ASR processing failed: foreign", Level::info,
       "", true},
  };
  auto manager = started();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    testing::LogRecorder log;
    // One manager serves all cases, so the primings of its start and of earlier cases have to be
    // subtracted.
    const int primesBefore = script_->primes;
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      SlidingWindowRecoveryProbe::recover(*manager, e);
    }
    const auto lines = recoveryLines(log);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::warning);
    EXPECT_EQ(lines[0].message, std::string("Attempting error recovery for: ") + c.warning);
    if (*c.line) {
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[1].level, c.level);
      EXPECT_EQ(lines[1].message, c.line);
    }
    EXPECT_EQ(script_->primes - primesBefore, c.resets ? 1 : 0);
    EXPECT_EQ(log.contains(Level::info, "Successfully reset decoder state during error recovery"), c.resets);
    // Leaves no room for extra lines: a model processing error gives three (warning, case,
    // success), a foreign error two (warning, success), and the others two (warning, case).
    EXPECT_EQ(lines.size(), 1u + (*c.line ? 1u : 0u) + (c.resets ? 1u : 0u));
  }
  // Each reset succeeded, so recovery had no cause to load models.
  EXPECT_EQ(loads_, 0);
}

// Recovery has two steps: re-prime the decoder and, only if that throws, load the models again. In
// each case the first window is lost and the second is still transcribed, so the final text is
// "t6".
TEST_F(BoostingTest, FailedWindowRePrimesAndReloadsOnlyWhenRePrimingFails) {
  struct Case {
    const char* name;
    bool primingFails;
    bool loadFails;
    int loads;
    // Recognisers are numbered from 1. A successful reload brings in number 2; after a failed one
    // the second window still runs on number 1.
    int secondWindowRecognizer;
    const char* logLine;
  };
  for (const Case& c : {Case{"priming works", false, false, 0, 1,
                             "Successfully reset decoder state during error recovery"},
                        Case{"reload", true, false, 1, 2,
                             "Successfully reinitialized ASR manager during error recovery"},
                        Case{"reload fails", true, true, 1, 1,
                             "Failed to reinitialize ASR manager during recovery: Failed to download ASR models: "
                             "hub unreachable"}}) {
    SCOPED_TRACE(c.name);
    testing::LogRecorder log;
    script_ = std::make_shared<Script>();
    loads_ = 0;
    loadFailure_ = c.loadFails;
    script_->answer = [](size_t index, const WindowCall&) {
      if (index == 0) throw ASRError::processingFailed("boom");
      return tokens({6}, 0.9f);
    };
    // The start's priming works; the recovery's fails when asked.
    script_->primeAnswer = [&](int index) {
      if (index > 0 && c.primingFails) throw ASRError::notInitialized();
    };
    auto manager = started();
    streamIndexedAudio(*manager, 0, 32000);
    EXPECT_EQ(manager->finish(), "t6");
    const auto calls = script_->recorded();
    ASSERT_EQ(calls.size(), 3u);  // the last only ends the stream
    EXPECT_EQ(calls[1].recognizer, c.secondWindowRecognizer);
    EXPECT_EQ(loads_, c.loads);
    EXPECT_TRUE(log.contains(c.logLine));
    // The failed reset is logged before the reload is tried, so it appears in both cases with
    // failing priming, whatever the reload does.
    EXPECT_EQ(log.contains(Level::error, "Failed to reset decoder state during recovery: AsrManager not initialized"),
              c.primingFails);
  }
}

TEST_F(BoostingTest, ReloadsStopAfterTheLimitUntilAWindowSucceeds) {
  // Before: a model error on every window reloaded every model on every window, without end.
  testing::LogRecorder log;
  // Makes a new script for each run, so the window and priming indexes start at 0 again.
  auto scripted = [this] {
    script_ = std::make_shared<Script>();
    script_->answer = [](size_t index, const WindowCall&) {
      if (index == 6) return tokens({3}, 0.9f);
      throw ASRError::processingFailed("boom");
    };
    script_->primeAnswer = [](int index) {
      if (index > 0) throw ASRError::notInitialized();
    };
  };
  scripted();
  auto manager = started();
  // Six windows, 0 to 5, all fail. The closing window has index 6 but is answered by chunksOnly,
  // so the success scripted for that index is not reached in this run.
  streamIndexedAudio(*manager, 0, 6 * 16000);
  manager->finish();
  // Windows 0 to 2 use up the three reloads; windows 3 to 5 are the three skipped ones counted
  // below.
  EXPECT_EQ(loads_, SlidingWindowAsrManager::maxRecoveryReloads);
  // Every failed window still re-primed the decoder.
  EXPECT_EQ(script_->primes, 1 + 6);
  int skipped = 0;
  for (const auto& line : log.lines())
    if (line.level == Level::warning &&
        line.message == "Skipping model reload during recovery: 3 reloads since the last transcribed window")
      ++skipped;
  EXPECT_EQ(skipped, 3);

  // A transcribed window starts the count again.
  scripted();
  // The first manager is still alive but keeps its own script, so the two runs do not mix. The
  // skipped lines were counted before this run, which logs more of them.
  auto again = started();
  loads_ = 0;
  streamIndexedAudio(*again, 0, 8 * 16000);
  again->finish();
  // Windows 0-5 fail (3 reloads), 6 succeeds, 7 fails and reloads again.
  EXPECT_EQ(loads_, SlidingWindowAsrManager::maxRecoveryReloads + 1);
}

// After cleanup the policy still names the error and its case, but there is no recogniser to
// prime; it must neither reload models nor report success.
TEST_F(BoostingTest, RecoveryAfterCleanupOnlyLogs) {
  auto manager = started();
  manager->cleanup();
  testing::LogRecorder log;
  const int primes = script_->primes;
  SlidingWindowRecoveryProbe::recover(
      *manager, SlidingWindowAsrError::modelProcessingFailed(std::make_exception_ptr(std::runtime_error("x"))));
  const auto lines = recoveryLines(log);
  // Exactly two lines: a third would be a claim of a reset, or a failure to do one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Attempting error recovery for: modelProcessingFailed(x)");
  EXPECT_EQ(lines[1].message, "Recovering from model processing error - resetting decoder state");
  EXPECT_EQ(script_->primes, primes);
  EXPECT_EQ(loads_, 0);
}

}  // namespace
}  // namespace vornic
