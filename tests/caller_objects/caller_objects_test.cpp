// Every place the toolkit replaces or drops a caller's function, object or shared_ptr, with one
// whose captured state ends as a host's session does: its destructor takes the host's lock (as
// it unregisters). The host holds that lock while it calls into the component. Should the
// toolkit let the object die under its own lock, the two wait for each other: the session's end
// gives up after a long while and says so, instead of hanging the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture_lseend.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/streaming/punctuation_commit_layer.h"
#include "vornic/asr/streaming/streaming_eou_asr_manager.h"
#include "vornic/asr/streaming/streaming_nemotron_asr_manager.h"
#include "vornic/audio/audio_stream.h"
#include "vornic/core/async_stream.h"
#include "vornic/diarizer/lseend/lseend_diarizer.h"
#include "vornic/diarizer/speaker/speaker_manager.h"
#include "vornic/tts/kokoro/chunk_runner.h"

namespace vornic {
namespace {

using namespace std::chrono_literals;

// How a session ended: whether it got the host's lock.
struct Ending {
  std::mutex mutex;
  std::condition_variable changed;
  bool dying = false;
  std::string verdict = "never ended";

  bool waitForDying(std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::generous(bound), [&] { return dying; });
  }
};

// The caller's state a callback or record holds the last reference to.
class HostSession {
 public:
  HostSession(std::timed_mutex& host, Ending& ending) : host_(host), ending_(ending) {}
  ~HostSession() {
    {
      std::lock_guard lock(ending_.mutex);
      ending_.dying = true;
    }
    ending_.changed.notify_all();
    // The host lets its lock go as soon as its call into the component returns.
    const bool got = host_.try_lock_for(testing::generous(20s));
    if (got) host_.unlock();
    std::lock_guard lock(ending_.mutex);
    ending_.verdict = got ? "ended outside the toolkit's lock"
                          : "ended under a toolkit lock: the host's call into the component never returned";
  }
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

 private:
  std::timed_mutex& host_;
  Ending& ending_;
};

struct Scene {
  // Owns the component.
  std::shared_ptr<void> component;
  // On a thread of its own: replaces or drops the caller's object, its last owner.
  std::function<void()> letGo;
  // On the host's thread, with the host's lock held: a call that takes the component's lock.
  std::function<void()> feed;
};

struct Case {
  std::string name;
  // Builds the component holding the session (its only owner from then on).
  std::function<Scene(std::shared_ptr<HostSession>)> arrange;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string run(const Case& c) {
  std::timed_mutex host;
  Ending ending;
  Scene scene = c.arrange(std::make_shared<HostSession>(host, ending));
  std::unique_lock hostLock(host);
  std::thread other(scene.letGo);
  if (ending.waitForDying(60s)) scene.feed();
  hostLock.unlock();
  other.join();
  scene.component.reset();
  std::lock_guard lock(ending.mutex);
  return ending.verdict;
}

// A layer whose quiet time never commits.
std::shared_ptr<PunctuationCommitLayer> makeLayer() {
  return std::make_shared<PunctuationCommitLayer>(1.0, std::set<char32_t>{U'.'}, false);
}

std::shared_ptr<AudioStream> makeAudioStream() { return std::make_shared<AudioStream>(0.1); }

std::shared_ptr<Speaker> record(const std::string& id, const std::shared_ptr<HostSession>& session) {
  std::vector<float> embedding(SpeakerManager::embeddingSize, 0.0f);
  embedding[id.size() % embedding.size()] = 1.0f;
  auto* speaker = new Speaker(id, id, embedding, 3.0f);
  if (!session) return std::shared_ptr<Speaker>(speaker);
  // The caller's deleter, which ends with the record's last owner, as the session does.
  return std::shared_ptr<Speaker>(speaker, [session](Speaker* s) { delete s; });
}

// A database holding "guest" (the host's record, with its deleter) and "host" (another).
Scene speakerScene(std::shared_ptr<HostSession> session,
                   std::function<void(SpeakerManager&)> letGo) {
  auto manager = std::make_shared<SpeakerManager>(0.65f, 0.45f, 1.0f, 2.0f);
  manager->initializeKnownSpeakers({record("guest", session), record("host", nullptr)},
                                   SpeakerInitializationMode::skip, true);
  session.reset();
  return {manager, [manager, letGo] { letGo(*manager); }, [manager] { (void)manager->getSpeaker("host"); }};
}

template <class Engine>
Scene engineScene(std::shared_ptr<HostSession> session,
                  void (Engine::*set)(StreamingAsrManager::TranscriptCallback)) {
  auto engine = std::make_shared<Engine>();
  ((*engine).*set)([session](const std::string&) {});
  return {engine, [engine, set] { ((*engine).*set)([](const std::string&) {}); },
          [engine] { (void)engine->getPartialTranscript(); }};
}

// A diarizer running an engine the host handed in, its deleter the caller's.
Scene lseendScene(std::shared_ptr<HostSession> session, std::function<void(LSEENDDiarizer&, const LSEENDModelDescriptor&)> letGo) {
  auto dir = std::make_shared<testing::TempDir>();
  const auto paths = testing::writeLSEENDFixture(dir->path());
  const LSEENDModelDescriptor descriptor{ModelNames::LSEEND::Variant::callhome, paths.model, paths.metadata};
  auto made = LSEENDInferenceHelper::create(descriptor);
  LSEENDInferenceHelper* raw = made.get();
  auto diarizer = std::make_shared<LSEENDDiarizer>();
  diarizer->initialize(std::shared_ptr<LSEENDInferenceHelper>(raw, [made, session](LSEENDInferenceHelper*) {}));
  made.reset();
  session.reset();
  return {diarizer, [diarizer, dir, descriptor, letGo] { letGo(*diarizer, descriptor); },
          [diarizer] { (void)diarizer->isAvailable(); }};
}

std::vector<Case> cases() {
  return {
      {"PunctuationCommitLayer_setUpdateCallback",
       [](std::shared_ptr<HostSession> session) {
         auto layer = makeLayer();
         layer->setUpdateCallback([session](const CommitLayerUpdate&) {});
         return Scene{layer, [layer] { layer->setUpdateCallback([](const CommitLayerUpdate&) {}); },
                      [layer] { layer->processPartialText("Fed by the host."); }};
       }},
      // The callback replaces itself while it is handed an update: the hand-over holds the
      // last reference.
      {"PunctuationCommitLayer_handOver",
       [](std::shared_ptr<HostSession> session) {
         auto layer = makeLayer();
         PunctuationCommitLayer* raw = layer.get();
         layer->setUpdateCallback([session, raw](const CommitLayerUpdate&) { raw->setUpdateCallback(nullptr); });
         return Scene{layer, [layer] { layer->processPartialText("Said."); },
                      [layer] { layer->setUpdateCallback(nullptr); }};
       }},
      {"AudioStream_bind",
       [](std::shared_ptr<HostSession> session) {
         auto stream = makeAudioStream();
         stream->bind([session](const std::vector<float>&, double) {});
         return Scene{stream, [stream] { stream->bind([](const std::vector<float>&, double) {}); },
                      [stream] { (void)stream->hasNewChunk(); }};
       }},
      {"AudioStream_unbind",
       [](std::shared_ptr<HostSession> session) {
         auto stream = makeAudioStream();
         stream->bind([session](const std::vector<float>&, double) {});
         return Scene{stream, [stream] { stream->unbind(); }, [stream] { (void)stream->hasNewChunk(); }};
       }},
      {"AudioStream_asynchronousBindThenUnbind",
       [](std::shared_ptr<HostSession> session) {
         auto stream = makeAudioStream();
         stream->bind(AudioStreamTaskPriority::medium, [session](const std::vector<float>&, double) {});
         return Scene{stream, [stream] { stream->unbind(); }, [stream] { (void)stream->hasNewChunk(); }};
       }},
      {"AsyncStream_setOnTermination",
       [](std::shared_ptr<HostSession> session) {
         auto pair = std::make_shared<std::pair<AsyncStream<int>, AsyncStream<int>::Continuation>>(
             AsyncStream<int>::makeStream());
         pair->first.setOnTermination([session] {});
         return Scene{pair, [pair] { pair->first.setOnTermination([] {}); },
                      [pair] { (void)pair->first.isFinished(); }};
       }},
      {"StreamingEouAsrManager_setEouCallback",
       [](std::shared_ptr<HostSession> session) {
         return engineScene<StreamingEouAsrManager>(std::move(session), &StreamingEouAsrManager::setEouCallback);
       }},
      {"StreamingEouAsrManager_setPartialCallback",
       [](std::shared_ptr<HostSession> session) {
         return engineScene<StreamingEouAsrManager>(std::move(session), &StreamingEouAsrManager::setPartialCallback);
       }},
      {"StreamingNemotronAsrManager_setPartialCallback",
       [](std::shared_ptr<HostSession> session) {
         return engineScene<StreamingNemotronAsrManager>(std::move(session),
                                                         &StreamingNemotronAsrManager::setPartialCallback);
       }},
      {"SpeakerManager_removeSpeaker",
       [](std::shared_ptr<HostSession> session) {
         return speakerScene(std::move(session), [](SpeakerManager& m) { m.removeSpeaker("guest", false); });
       }},
      {"SpeakerManager_removeSpeakersInactive",
       [](std::shared_ptr<HostSession> session) {
         return speakerScene(std::move(session),
                             [](SpeakerManager& m) { m.removeSpeakersInactive(std::chrono::duration<double>(-60), false); });
       }},
      {"SpeakerManager_removeSpeakersWhere",
       [](std::shared_ptr<HostSession> session) {
         return speakerScene(std::move(session), [](SpeakerManager& m) {
           m.removeSpeakers([](const Speaker& s) { return s.id == "guest"; }, false);
         });
       }},
      {"SpeakerManager_mergeSpeaker",
       [](std::shared_ptr<HostSession> session) {
         return speakerScene(std::move(session),
                             [](SpeakerManager& m) { m.mergeSpeaker("guest", "host", std::nullopt, false); });
       }},
      {"SpeakerManager_reset",
       [](std::shared_ptr<HostSession> session) {
         return speakerScene(std::move(session), [](SpeakerManager& m) { m.reset(false); });
       }},
      {"SpeakerManager_resetKeepingPermanent",
       [](std::shared_ptr<HostSession> session) {
         return speakerScene(std::move(session), [](SpeakerManager& m) {
           m.makeSpeakerPermanent("host");
           m.reset(true);
         });
       }},
      {"SpeakerManager_initializeKnownSpeakersOverwrite",
       [](std::shared_ptr<HostSession> session) {
         return speakerScene(std::move(session), [](SpeakerManager& m) {
           m.initializeKnownSpeakers({record("guest", nullptr)}, SpeakerInitializationMode::overwrite, false);
         });
       }},
      {"SpeakerManager_initializeKnownSpeakersReset",
       [](std::shared_ptr<HostSession> session) {
         return speakerScene(std::move(session), [](SpeakerManager& m) {
           m.initializeKnownSpeakers({record("newcomer", nullptr)}, SpeakerInitializationMode::reset, false);
         });
       }},
      {"LSEENDDiarizer_initializeAnotherEngine",
       [](std::shared_ptr<HostSession> session) {
         return lseendScene(std::move(session), [](LSEENDDiarizer& d, const LSEENDModelDescriptor& descriptor) {
           d.initialize(LSEENDInferenceHelper::create(descriptor));
         });
       }},
      {"LSEENDDiarizer_cleanup",
       [](std::shared_ptr<HostSession> session) {
         return lseendScene(std::move(session), [](LSEENDDiarizer& d, const LSEENDModelDescriptor&) { d.cleanup(); });
       }},
      {"KokoroChunkObserver_set",
       [](std::shared_ptr<HostSession> session) {
         KokoroSynthesizer::setChunkObserverForTesting([session](size_t, bool) {});
         return Scene{nullptr, [] { KokoroSynthesizer::setChunkObserverForTesting([](size_t, bool) {}); },
                      [] { KokoroSynthesizer::setChunkObserverForTesting(nullptr); }};
       }},
  };
}

class CallerObjectsTest : public ::testing::TestWithParam<Case> {};

TEST_P(CallerObjectsTest, TheCallersObjectEndsAfterTheToolkitLetsGoOfItsLock) {
  EXPECT_EQ(run(GetParam()), "ended outside the toolkit's lock");
}

INSTANTIATE_TEST_SUITE_P(EveryHolder, CallerObjectsTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace vornic
