#pragma once
// A long-lived speaker: texts fed one after another come out as one continuous stream of audio
// frames. The voice is prefilled once; the Mimi decoder state and the generator run on across
// texts. Destroying a session stops and joins its generation (which, destroyed on its own
// generation thread, finishes on its own) and ends both streams.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vornic/core/async_stream.h"
#include "vornic/core/owned_thread.h"
#include "vornic/tts/pocket/pocket_tts_synthesizer.h"

namespace vornic {

class PocketTtsSession {
 public:
  struct Parts {
    PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;
    PocketTtsSynthesizer::MimiState mimiState;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::shared_ptr<Model> condModel, stepModel, flowModel, mimiModel;
    MultiArray bosEmb;
    float temperature = PocketTtsConstants::temperature;
    SeededRNG rng{0};
  };
  explicit PocketTtsSession(Parts parts);
  ~PocketTtsSession();
  PocketTtsSession(const PocketTtsSession&) = delete;
  PocketTtsSession& operator=(const PocketTtsSession&) = delete;

  // The session's output, for one reader. A reader that stops (frames().cancel()) cancels the
  // session. Once the process is exiting, a text under way or arriving ends it with the exiting
  // error (pocket_tts_exit.h).
  AsyncStream<PocketTtsSynthesizer::AudioFrame> frames() const { return frames_; }
  // Queues a text; dropped silently once the input has ended.
  void enqueue(const std::string& text);
  // Ends the input: queued texts are still spoken, then frames end normally.
  void finish();
  // Stops as soon as the current model step is done and returns when generation has ended;
  // queued texts are not spoken and frames end normally.
  void cancel();
  // Starts the generation thread; makeSession calls it. Later calls change nothing.
  void start();

 private:
  // What the generation thread uses, shared with it: a session destroyed on that thread (exit, or
  // the last reference dropped by an observer there) leaves it nothing freed to finish with.
  struct Generation {
    Parts parts;
    AsyncStream<std::string> texts;
    AsyncStream<std::string>::Continuation textFeed;
    AsyncStream<PocketTtsSynthesizer::AudioFrame>::Continuation frameFeed;

    void run(std::stop_token stop);
    // False when the chunk cannot make a single frame (logged): the rest of its text is skipped.
    bool generateChunk(const std::string& text, int chunkIndex, int chunkCount, int utteranceIndex,
                       const std::stop_token& stop);
  };

  std::shared_ptr<Generation> generation_;
  AsyncStream<PocketTtsSynthesizer::AudioFrame> frames_;
  std::mutex taskMutex_;
  std::condition_variable joined_;
  ExitRule::OwnedThread generationTask_;
  std::thread::id generationId_;
  bool started_ = false;
  bool joining_ = false;  // a cancel() waits for the generation thread, with no lock held
};

}  // namespace vornic
