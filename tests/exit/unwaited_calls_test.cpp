// Calls that exit never waited for (they run no model), made by a program-long host thread on
// live objects once exit has begun: each runs on as in any program, and a call that can fail at
// exit fails with its engine's own error. Each case is a child of its own that ends with exit(0);
// the host's thread is a static std::jthread, joined by exit, that lets nothing escape but what
// the call documents, so an error of any other kind ends the child in std::terminate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/asr/asr_test_support.h"
#include "tests/support/exit_while_working.h"
#include "tests/support/fixture_transducer.h"
#include "tests/support/guarded_child.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/additional/qwen3_streaming_manager.h"
#include "vornic/asr/parakeet/asr_manager.h"
#include "vornic/core/exit_rule.h"
#include "vornic/diarizer/speaker/speaker_manager.h"
#include "vornic/diarizer/timeline/diarizer_timeline.h"

namespace vornic {
namespace {

namespace vt = testing;

// What the host does once exit has begun; it returns the line the host writes ("host: ...").
struct UnwaitedCall {
  const char* name;
  // In the child, before exit: makes what the call uses (never destroyed) and returns the call.
  std::function<std::function<std::string()>()> setUp;
  // The call is already under way, in a predicate of the host's, as exit begins.
  bool underWayAsExitBegins;
  const char* expected;
};

std::atomic<bool> hostAsked{false};

// A predicate of the host's: the first time, it lets main exit and is slow while exit begins.
bool slowFirstQuestion() {
  if (!hostAsked.exchange(true)) {
    while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

SpeakerManager* threeSpeakers() {
  auto* database = new SpeakerManager(0.65f, 0.45f, 1.0f, 2.0f);
  for (const char* id : {"1", "2", "3"}) {
    std::vector<float> embedding(SpeakerManager::embeddingSize, 0.0f);
    embedding[static_cast<size_t>(id[0] - '0')] = 1.0f;
    database->upsertSpeaker(id, embedding, 3.0f, {}, 1, std::nullopt, std::nullopt, false);
  }
  return database;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : ",") + id;
  return text;
}

// Prunes by predicate and saves what is left, as a host does at exit.
std::function<std::string()> pruneAndSave(bool underWay) {
  SpeakerManager* database = threeSpeakers();
  return [database, underWay] {
    database->removeSpeakers([underWay](const Speaker& speaker) {
      if (underWay) slowFirstQuestion();
      return speaker.id == "2";
    });
    const auto kept = database->findSpeakers([](const Speaker&) { return true; });
    return "saved " + joined(kept) + " of " + joined(database->speakerIds());
  };
}

// The host's own recogniser: slow while exit begins.
class SlowFirstTranscriber : public Qwen3Transcriber {
 public:
  std::string transcribe(std::span<const float>, const std::optional<std::string>&, int64_t) override {
    slowFirstQuestion();
    return "hello";
  }
};

// A stream whose transcription, on a thread of the host's, holds the turn as exit begins; the
// host's call waits for that turn.
Qwen3StreamingManager* streamTranscribingAsExitBegins() {
  auto* stream = new Qwen3StreamingManager(std::make_shared<SlowFirstTranscriber>());
  std::thread([stream] {
    try {
      (void)stream->addAudio(std::vector<float>(2 * 16000, 0.0f));
    } catch (const std::exception&) {
    }
  }).detach();
  while (!hostAsked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return stream;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

const UnwaitedCall kCalls[] = {
    {"speakers_pruned_and_saved", [] { return pruneAndSave(false); }, false, "host: saved 1,3 of 1,3"},
    {"speakers_pruned_while_exit_begins", [] { return pruneAndSave(true); }, true, "host: saved 1,3 of 1,3"},
    {"timeline_kept_by_predicate",
     [] {
       auto* timeline = new DiarizerTimeline(DiarizerTimelineConfig(2, std::nullopt));
       timeline->upsertSpeaker(std::string("Ana"), 0);
       timeline->upsertSpeaker(std::string("Ben"), 1);
       return std::function<std::string()>([timeline] {
         timeline->resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) {
           slowFirstQuestion();
           return speaker.name() == "Ben";
         });
         std::string kept;
         for (const auto& [slot, speaker] : timeline->speakers()) kept += speaker->name().value_or("?");
         return "kept " + kept;
       });
     },
     true, "host: kept Ben"},
    {"transcription_refused_with_its_error",
     [] {
       auto* folder = new vt::TempDir("vornic-unwaited-asr");
       vt::writeFixtureRepository(*folder / "parakeet-tdt-0.6b-v3");
       auto* manager = new AsrManager;
       manager->loadModels(asrtest::loadBundle(*folder / "parakeet-tdt-0.6b-v3"));
       auto* audio = new std::vector<float>(2 * 16000, 0.01f);
       return std::function<std::string()>([manager, audio]() -> std::string {
         try {
           manager->transcribe(*audio, AudioSource::microphone);
           return "transcribed";
         } catch (const ASRError& e) {
           return std::string("refused: ") + e.what();
         }
       });
     },
     false, "host: refused: ASR processing failed: Transcription not started: the process is exiting"},
    {"stream_reset_waiting_for_the_turn",
     [] {
       auto* stream = streamTranscribingAsExitBegins();
       return std::function<std::string()>([stream] {
         stream->reset();
         return "reset, " + secondsText(stream->currentAudioDuration()) + " buffered";
       });
     },
     true, "host: reset, 0.0 s buffered"},
    {"stream_configured_waiting_for_the_turn",
     [] {
       auto* stream = streamTranscribingAsExitBegins();
       return std::function<std::string()>([stream] {
         Qwen3StreamingConfig config;
         config.chunkSeconds = 5;
         stream->configure(config);
         return "chunks of " + secondsText(stream->config().chunkSeconds) + ", " +
                secondsText(stream->currentAudioDuration()) + " buffered";
       });
     },
     true, "host: chunks of 5.0 s, 2.0 s buffered"},
};

void PrintTo(const UnwaitedCall& call, std::ostream* out) { *out << call.name; }

class UnwaitedCallTest : public ::testing::TestWithParam<UnwaitedCall> {};

// Before: the host's thread, back from its own predicate or progress stream once exit had begun,
// failed with the generic exiting error though exit never waited for it: std::terminate.
TEST_P(UnwaitedCallTest, RunsOnAsInAnyProgram) {
  const UnwaitedCall& call = GetParam();
  const int runs = std::max(3, std::getenv("VORNIC_EXIT_RUNS") ? std::atoi(std::getenv("VORNIC_EXIT_RUNS")) : 0);
  for (int run = 0; run < runs; ++run) {
    const std::string key = std::string(call.name) + " run " + std::to_string(run);
    const auto child = vt::runGuardedChild(
        key,
        [&]() -> std::string {
          vt::alarmAfter(std::chrono::seconds(120));
          auto* host = new std::function<std::string()>(call.setUp());
          static std::atomic<bool> started{false};
          static std::jthread thread([host, &call] {
            while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!call.underWayAsExitBegins)
              while (!ExitRule::hasBegun()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::string line = "host: " + (*host)() + "\n";
            std::fputs(line.c_str(), stderr);
          });
          started = true;
          if (call.underWayAsExitBegins)
            while (!hostAsked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::exit(0);
        },
        std::chrono::seconds(180));
    ASSERT_TRUE(child.finished) << key << ": hung\n" << child.log;
    EXPECT_EQ(vt::describeWaitStatus(child.status), "exit status 0") << key << "\n" << child.log;
    EXPECT_NE(child.log.find(call.expected), std::string::npos) << key << "\n" << child.report << child.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, UnwaitedCallTest, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<UnwaitedCall>& info) { return info.param.name; });

}  // namespace
}  // namespace vornic
