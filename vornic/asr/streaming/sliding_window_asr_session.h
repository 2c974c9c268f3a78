#pragma once
// Live recognition of several audio sources in one session: the batch models are loaded once
// and shared by one sliding-window recogniser per source; beside them the session keeps one
// streaming engine per source, made from the engine catalogue (engines load their own models).
//
// Thread safety: every operation may be called from any thread. No lock is held while models
// load, recognisers start or engines load, so other operations go on meanwhile. Overlapping
// creations for one source are merged: the later caller waits for the creation in progress and
// gets the same recogniser (or engine), or the same error, so no recogniser runs unknown to the
// session. Overlapping model loads are merged the same way.
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>

#include "vornic/asr/parakeet/asr_models.h"
#include "vornic/asr/streaming/sliding_window_asr_manager.h"
#include "vornic/asr/streaming/sliding_window_types.h"
#include "vornic/asr/streaming/streaming_asr_manager.h"
#include "vornic/asr/streaming/streaming_model_variant.h"
#include "vornic/audio/audio_source.h"
#include "vornic/core/app_logger.h"

namespace vornic {

// Makes an engine of a variant without models; the default is the catalogue's.
using StreamingEngineFactory = std::function<std::shared_ptr<StreamingAsrManager>(StreamingModelVariant)>;

class SlidingWindowAsrSession {
 public:
  // What the session takes from outside; an empty member means the real one.
  struct Dependencies {
    // Loads the shared batch models (default: download and load version 3). Recognisers whose
    // own loader is empty reload through it during recovery too.
    SlidingWindowModelLoader modelLoader;
    // Handed to every recogniser the session creates.
    SlidingWindowAsrManager::Dependencies recognizer;
    StreamingEngineFactory engineFactory;
  };

  SlidingWindowAsrSession();
  explicit SlidingWindowAsrSession(Dependencies dependencies);
  SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
  SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

  // Loads the shared models unless loaded; a load failure is thrown and nothing is kept.
  void initialize();

  // The source's recogniser, started on the shared models (loaded first when needed) when it
  // has none; an existing one is returned whatever its configuration. A failed load or start
  // is thrown and leaves the registry unchanged.
  std::shared_ptr<SlidingWindowAsrManager> createStream(
      AudioSource source, const SlidingWindowAsrConfig& config = SlidingWindowAsrConfig::defaultConfig());
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  // Forgets the source's recogniser without stopping it.
  void removeStream(AudioSource source);
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

  // The source's engine, made and loaded when it has none; an existing one is returned whatever
  // its variant. A failed load is thrown and leaves the registry unchanged.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  // Forgets the source's engine without cleaning it up.
  void removeEngine(AudioSource source);

  // Cancels every recogniser, resets every engine (ignoring failures), and forgets them and the
  // models. The session can be used again afterwards. A creation still running meanwhile is
  // not registered when it ends: its recogniser is cancelled or its engine reset, as if it
  // had been there, and its models are not kept.
  void cleanup();

 private:
  // The shared models: loads them, or joins the load in progress, when there are none. Called
  // and returns with the lock held; releases it while loading.
  AsrModels ensureModels(std::unique_lock<std::mutex>& lock);

  AppLogger logger_;
  SlidingWindowModelLoader modelLoader_;
  SlidingWindowAsrManager::Dependencies recognizerDependencies_;
  StreamingEngineFactory engineFactory_;

  mutable std::mutex mutex_;
  std::optional<AsrModels> loadedModels_;
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
  // Counts cleanups: work begun before one must not land in the emptied session.
  uint64_t cleanups_ = 0;
  // Work in progress that a second caller joins instead of repeating.
  std::optional<std::shared_future<AsrModels>> modelsLoading_;
  std::map<AudioSource, std::shared_future<std::shared_ptr<SlidingWindowAsrManager>>> streamsStarting_;
  std::map<AudioSource, std::shared_future<std::shared_ptr<StreamingAsrManager>>> enginesLoading_;
};

}  // namespace vornic
