// Exit while the additional recognisers work: the process ends with status 0, whichever thread
// exits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/asr/exit_test_support.h"
#include "tests/support/exit_from_inside_work.h"
#include "tests/support/exit_in_a_host.h"
#include "tests/support/exit_into_a_destroyed_engine.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_ctc.h"
#include "tests/support/fixture_qwen3.h"
#include "tests/support/fixture_transducer.h"
#include "vornic/asr/additional/ctc_manager.h"
#include "vornic/asr/additional/qwen3_asr_manager.h"
#include "vornic/asr/additional/qwen3_streaming_manager.h"
#include "vornic/asr/additional/tdt_ja_manager.h"
#include "vornic/core/exit_rule.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;

void writeFixtures(const fs::path& folder) {
  testing::writeFixtureCtcModels(folder / "parakeet-ctc-ja", {.language = testing::FixtureCtcLanguage::japanese});
  testing::writeFixtureCtcVocabulary(folder / "parakeet-ctc-ja", 3072);
  testing::writeFixtureCtcModels(folder / "parakeet-ctc-zh-cn", {.language = testing::FixtureCtcLanguage::mandarin});
  testing::writeFixtureCtcVocabulary(folder / "parakeet-ctc-zh-cn", 7000);
  testing::writeFixtureJapaneseTransducer(folder / "parakeet-tdt-ja");
  testing::FixtureQwen3Spec qwen3;
  for (int i = 0; i < 20; ++i) qwen3.script.insert(qwen3.script.end(), {10, 11});
  testing::writeFixtureQwen3Models(folder / "qwen3", qwen3, R"({"\u0120hello": 10, "\u0120world": 11})");
}

std::vector<float> speech(int64_t samples) {
  std::vector<float> out(static_cast<size_t>(samples));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  return out;
}

// 15 s whose frames the CTC head reads as words and blanks.
const std::vector<float>* ctcSpeech() {
  std::vector<int> classes;
  for (int frame = 0; frame < testing::kFixtureCtcFrames; ++frame) classes.push_back(frame % 3 ? 5 + frame % 40 : -1);
  return new std::vector<float>(testing::ctcScriptedAudio(classes, 15 * 16000));
}

std::function<void()> japaneseCtc(const fs::path& folder) {
  auto* manager = new CtcJaManager(CtcJaModels::load(folder / "parakeet-ctc-ja"));
  const auto* audio = ctcSpeech();
  return [manager, audio] { (void)manager->transcribe(*audio); };
}

std::function<void()> mandarinCtc(const fs::path& folder) {
  auto* manager = new CtcZhCnManager(CtcZhCnModels::load(folder / "parakeet-ctc-zh-cn"));
  const auto* audio = ctcSpeech();
  return [manager, audio] { (void)manager->transcribe(*audio); };
}

std::function<void()> japaneseTransducer(const fs::path& folder) {
  auto* manager = new TdtJaManager(TdtJaModels::load(folder / "parakeet-tdt-ja"));
  const auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(180, 5, 3072), 15 * 16000));
  return [manager, audio] { (void)manager->transcribe(*audio); };
}

// 20 s recordings: twenty encoder windows and forty generation steps each.
std::function<void()> decoderOnly(const fs::path& folder) {
  auto* manager = new Qwen3AsrManager;
  manager->loadModels(folder / "qwen3", ComputeUnits::cpuOnly);
  auto* audio = new std::vector<float>(speech(20 * 16000));
  return [manager, audio] { (void)manager->transcribe(*audio, std::string("en")); };
}

// A stream of 10 s in 2 s pieces, transcribed again as it grows.
std::function<void()> decoderOnlyStreaming(const fs::path& folder) {
  auto asr = std::make_shared<Qwen3AsrManager>();
  asr->loadModels(folder / "qwen3", ComputeUnits::cpuOnly);
  auto* stream = new Qwen3StreamingManager(asr);
  auto* piece = new std::vector<float>(speech(2 * 16000));
  return [stream, piece] {
    for (int i = 0; i < 5; ++i) (void)stream->addAudio(*piece);
    (void)stream->finish();
  };
}

// The program's first loads are the workers' own.
std::function<void()> japaneseCtcLoads(const fs::path& folder) {
  return [folder] { (void)CtcJaModels::load(folder / "parakeet-ctc-ja"); };
}

std::function<void()> mandarinCtcLoads(const fs::path& folder) {
  return [folder] { (void)CtcZhCnModels::load(folder / "parakeet-ctc-zh-cn"); };
}

std::function<void()> japaneseTransducerLoads(const fs::path& folder) {
  return [folder] { (void)TdtJaModels::load(folder / "parakeet-tdt-ja"); };
}

std::function<void()> decoderOnlyLoads(const fs::path& folder) {
  return [folder] {
    Qwen3AsrManager manager;
    manager.loadModels(folder / "qwen3", ComputeUnits::cpuOnly);
  };
}

// The same recognisers living for the program (destroyed by exit), each shared by the two threads.
std::function<void()> programLongJapaneseCtc(const fs::path& folder) {
  static CtcJaManager manager(CtcJaModels::load(folder / "parakeet-ctc-ja"));
  const auto* audio = ctcSpeech();
  return [audio] { (void)manager.transcribe(*audio); };
}

std::function<void()> programLongMandarinCtc(const fs::path& folder) {
  static CtcZhCnManager manager(CtcZhCnModels::load(folder / "parakeet-ctc-zh-cn"));
  const auto* audio = ctcSpeech();
  return [audio] { (void)manager.transcribe(*audio); };
}

std::function<void()> programLongJapaneseTransducer(const fs::path& folder) {
  static TdtJaManager manager(TdtJaModels::load(folder / "parakeet-tdt-ja"));
  const auto* audio = new std::vector<float>(testing::scriptedAudio(testing::makeScript(180, 5, 3072), 15 * 16000));
  return [audio] { (void)manager.transcribe(*audio); };
}

std::function<void()> programLongDecoderOnly(const fs::path& folder) {
  static Qwen3AsrManager manager;
  manager.loadModels(folder / "qwen3", ComputeUnits::cpuOnly);
  auto* audio = new std::vector<float>(speech(20 * 16000));
  return [audio] { (void)manager.transcribe(*audio, std::string("en")); };
}

std::function<void()> programLongDecoderOnlyStreaming(const fs::path& folder) {
  auto asr = std::make_shared<Qwen3AsrManager>();
  asr->loadModels(folder / "qwen3", ComputeUnits::cpuOnly);
  static Qwen3StreamingManager stream(asr);
  auto* piece = new std::vector<float>(speech(2 * 16000));
  return [piece] {
    for (int i = 0; i < 5; ++i) (void)stream.addAudio(*piece);
    (void)stream.finish();
  };
}

class AdditionalExitTest : public ::testing::TestWithParam<asrtest::EngineWork> {};

// Before: exit destroyed what these recognisers' model calls used while they still ran.
TEST_P(AdditionalExitTest, ExitWhileTwoThreadsTranscribeEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  // Found in the folders: nothing is fetched.
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  testing::expectCleanExitWhileWorking(GetParam().name, [&] { return GetParam().setUp(fixtures.path()); });
}

// The host's log observer takes the lock its fatal path exits holding; the workers log as they go,
// and the logger's thread waits in the observer: exit lets go of it.
TEST_P(AdditionalExitTest, ExitFromAHostHoldingItsLogsLockEndsCleanly) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  testing::expectCleanExitFromAHostHoldingItsLock(GetParam().name, [&] { return GetParam().setUp(fixtures.path()); });
}

INSTANTIATE_TEST_SUITE_P(Engines, AdditionalExitTest,
                         ::testing::Values(asrtest::EngineWork{"japaneseCtc", japaneseCtc},
                                           asrtest::EngineWork{"mandarinCtc", mandarinCtc},
                                           asrtest::EngineWork{"japaneseTransducer", japaneseTransducer},
                                           asrtest::EngineWork{"decoderOnly", decoderOnly},
                                           asrtest::EngineWork{"decoderOnlyStreaming", decoderOnlyStreaming},
                                           asrtest::EngineWork{"japaneseCtcFirstLoading", japaneseCtcLoads},
                                           asrtest::EngineWork{"mandarinCtcFirstLoading", mandarinCtcLoads},
                                           asrtest::EngineWork{"japaneseTransducerFirstLoading", japaneseTransducerLoads},
                                           asrtest::EngineWork{"decoderOnlyFirstLoading", decoderOnlyLoads},
                                           asrtest::EngineWork{"programLongJapaneseCtc", programLongJapaneseCtc},
                                           asrtest::EngineWork{"programLongMandarinCtc", programLongMandarinCtc},
                                           asrtest::EngineWork{"programLongJapaneseTransducer",
                                                               programLongJapaneseTransducer},
                                           asrtest::EngineWork{"programLongDecoderOnly", programLongDecoderOnly},
                                           asrtest::EngineWork{"programLongDecoderOnlyStreaming",
                                                               programLongDecoderOnlyStreaming}),
                         asrtest::nameOf<asrtest::EngineWork>);

// Longer than the model takes: the recogniser warns of it.
std::function<void()> sharedCtcOnLongAudio(const fs::path& folder) {
  auto* manager = new CtcJaManager(CtcJaModels::load(folder / "parakeet-ctc-ja"));
  auto* audio = new std::vector<float>(speech(16 * 16000));
  return [manager, audio] { (void)manager->transcribe(*audio); };
}

std::function<void()> sharedJapaneseTransducer(const fs::path& folder) {
  auto* manager = new TdtJaManager(TdtJaModels::load(folder / "parakeet-tdt-ja"));
  auto* audio = new std::vector<float>(speech(2 * 16000));
  return [manager, audio] { (void)manager->transcribe(*audio); };
}

std::function<void()> sharedDecoderOnly(const fs::path& folder) {
  auto* manager = new Qwen3AsrManager;
  manager->loadModels(folder / "qwen3", ComputeUnits::cpuOnly);
  auto* audio = new std::vector<float>(speech(2 * 16000));
  return [manager, audio] { (void)manager->transcribe(*audio, std::string("en")); };
}

class AdditionalSharedRecogniserExitTest : public ::testing::TestWithParam<asrtest::SharedEngineWork> {};

// Before: the thread whose log observer called exit held the recogniser's lock, and the other
// thread, waiting for that lock inside its own transcription, kept exit waiting for ever.
// The observer now runs on the logger's own thread, which holds no lock of the recogniser's: exit
// comes from there while both threads work.
TEST_P(AdditionalSharedRecogniserExitTest, ExitFromALogObserverWhileTheOtherThreadWaitsForTheRecogniser) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  asrtest::expectCleanExitOnMessage(GetParam(), fixtures.path());
}

INSTANTIATE_TEST_SUITE_P(Engines, AdditionalSharedRecogniserExitTest,
                         ::testing::Values(asrtest::SharedEngineWork{"ctcLongAudio", "Audio of ", sharedCtcOnLongAudio},
                                           asrtest::SharedEngineWork{"japaneseTransducer", "Final text",
                                                                     sharedJapaneseTransducer},
                                           asrtest::SharedEngineWork{"decoderOnly", "Timing:", sharedDecoderOnly}),
                         asrtest::nameOf<asrtest::SharedEngineWork>);

// A host that keeps the stream's last transcript as exit destroys it.
struct HostKeepingTheTranscript {
  Qwen3StreamingManager* stream;
  ~HostKeepingTheTranscript() { std::fprintf(stderr, "host kept '%s'\n", stream->currentTranscript().c_str()); }
};

// The host's recogniser: the toolkit's, then a report of each transcript to the host (the caller's
// code, run by the stream).
class ReportingTranscriber : public Qwen3Transcriber {
 public:
  ReportingTranscriber(std::shared_ptr<Qwen3AsrManager> asr, void (*report)())
      : asr_(std::move(asr)), report_(report) {}
  std::string transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language,
                         int64_t maxNewTokens) override {
    std::string text = asr_->transcribe(audioSamples, language, maxNewTokens);
    report_();
    return text;
  }

 private:
  std::shared_ptr<Qwen3AsrManager> asr_;
  void (*report_)();
};

// In the child: the host, whose thread streams 10 s in 2 s pieces over and over through the host's
// recogniser, which reports each transcript with `report`; returns at once.
void hostStreams(const fs::path& folder, void (*report)()) {
  auto asr = std::make_shared<Qwen3AsrManager>();
  asr->loadModels(folder / "qwen3", ComputeUnits::cpuOnly);
  static HostKeepingTheTranscript host{new Qwen3StreamingManager(std::make_shared<ReportingTranscriber>(asr, report))};
  std::thread([piece = speech(2 * 16000)] {
    try {
      for (;;) {
        for (int i = 0; i < 5; ++i) (void)host.stream->addAudio(piece);
        (void)host.stream->finish();
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
    }
  }).detach();
}

// Before (this row and the next): the stream transcribed under its lock, so the recogniser's
// caller code (its lines in the observer, once) ran with it held; exit stopped waiting for that
// thread, and the host's currentTranscript() waited for the lock for ever. Here the report takes
// longer than exit waits for caller code.
[[noreturn]] void slowReportWhileTheHostKeepsTheTranscript(const fs::path& folder, int, int) {
  static std::atomic<bool> inReport{false};
  hostStreams(folder, [] {
    inReport = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  while (!inReport.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}

// The report writes the host's log under the host's lock, which the host's fatal path holds as it
// exits.
[[noreturn]] void hostLockReportWhileTheHostKeepsTheTranscript(const fs::path& folder, int, int) {
  static auto* hostLock = new std::mutex;
  static std::atomic<bool> reported{false};
  hostStreams(folder, [] {
    // Time for the host to take its lock.
    if (!reported.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(*hostLock);
    std::fprintf(stderr, "host log: transcribed\n");
  });
  while (!reported.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  hostLock->lock();
  std::fprintf(stderr, "host log: fatal, exiting\n");
  std::exit(0);
}

class AdditionalHostExitTest : public ::testing::TestWithParam<asrtest::HostExit> {};

TEST_P(AdditionalHostExitTest, AHostThatKeepsWhatTheStreamSaidEndsWithItsStatus) {
  const asrtest::ExitFixtureFolder fixtures(writeFixtures);
  const testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  asrtest::expectEveryRunEndsByExit(GetParam(), fixtures.path());
}

INSTANTIATE_TEST_SUITE_P(Hosts, AdditionalHostExitTest,
                         ::testing::Values(asrtest::HostExit{"slowReport", 3,
                                                             slowReportWhileTheHostKeepsTheTranscript},
                                           asrtest::HostExit{"hostLockReport", 3,
                                                             hostLockReportWhileTheHostKeepsTheTranscript}),
                         asrtest::nameOf<asrtest::HostExit>);

// The host's own recogniser: it writes the host's log.
class HostTranscriber : public Qwen3Transcriber {
 public:
  explicit HostTranscriber(void (*recognise)()) : recognise_(recognise) {}
  std::string transcribe(std::span<const float>, const std::optional<std::string>&, int64_t) override {
    recognise_();
    return "hello";
  }

 private:
  void (*recognise_)();
};

// A thread streams through the host's recogniser: 2 s pieces, each transcribed (`finish`: 1.5 s
// pieces, transcribed only by finish()).
Qwen3StreamingManager* hostStreamsThroughItsRecogniser(void (*recognise)(), bool finish) {
  auto* stream = new Qwen3StreamingManager(std::make_shared<HostTranscriber>(recognise));
  std::thread([stream, finish] {
    try {
      for (;;) {
        (void)stream->addAudio(speech(finish ? 24000 : 32000));
        if (finish) (void)stream->finish();
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exit probe worker 0: %s\n", e.what());
    }
  }).detach();
  return stream;
}

class AdditionalRecogniserHostExitTest : public ::testing::TestWithParam<testing::RecogniserHost> {};

// Before: the streaming wrapper ran the caller's recogniser as its own model work, so exit waited
// its whole bound for a thread held there by the exiting thread, and then ended the process without
// the host's exit handler. A reset or configure waiting for that transcription's turn waited on
// through exit, and a host joining its thread at exit hung.
TEST_P(AdditionalRecogniserHostExitTest, ExitGoesOnWithoutTheHostsRecogniser) {
  testing::expectExitGoesOnWithoutTheHostsRecogniser(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, AdditionalRecogniserHostExitTest,
    ::testing::Values(testing::RecogniserHost{"streamingUpdate",
                                              [](void (*recognise)()) -> std::function<void()> {
                                                hostStreamsThroughItsRecogniser(recognise, false);
                                                return {};
                                              }},
                      testing::RecogniserHost{"streamingFinish",
                                              [](void (*recognise)()) -> std::function<void()> {
                                                hostStreamsThroughItsRecogniser(recognise, true);
                                                return {};
                                              }},
                      testing::RecogniserHost{"resetWaitingForTheTurn",
                                              [](void (*recognise)()) -> std::function<void()> {
                                                auto* stream = hostStreamsThroughItsRecogniser(recognise, false);
                                                return [stream] { stream->reset(); };
                                              }},
                      testing::RecogniserHost{"configureWaitingForTheTurn",
                                              [](void (*recognise)()) -> std::function<void()> {
                                                auto* stream = hostStreamsThroughItsRecogniser(recognise, false);
                                                return [stream] { stream->configure({}); };
                                              }}),
    asrtest::nameOf<testing::RecogniserHost>);

// The caller's recogniser, slow once the program quits: before, back from it, the failed update
// took the streaming wrapper's lock on the destroyed wrapper to end its turn.
TEST(AdditionalDestroyedAtExitTest, BackFromTheCallersRecogniserTouchesNothingOfTheDestroyedStream) {
  testing::expectNoThreadTouchesADestroyedEngine(
      "streaming wrapper's recogniser",
      [] {
        const auto* piece = new std::vector<float>(speech(2 * 16000));
        return std::function<void()>([piece] {
          static testing::InPages<Qwen3StreamingManager> stream(
              std::make_shared<HostTranscriber>([] { testing::slowOnceTheProgramQuits(); }));
          (void)stream->addAudio(*piece);
        });
      },
      "Transcription not started: the process is exiting");
}

}  // namespace
}  // namespace vornic
