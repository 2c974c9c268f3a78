/*
 * Keeps at most one recogniser and one engine registered per audio source, with one mutex over the
 * registry. Creation looks for a registered object, then for a creation in progress to join, and
 * otherwise publishes a shared future and does the slow work with the lock released. When that
 * work ends, the lock is retaken, the result is registered and the future is fulfilled. A cleanup
 * count, noted before the slow work and compared after it, decides whether the result may still be
 * registered.
 */
#include "vornic/asr/streaming/sliding_window_asr_session.h"

#include <exception>
#include <string>
#include <utility>

namespace vornic {

namespace {

std::string sourceText(AudioSource source) { return std::string(audioSourceName(source)); }

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() : SlidingWindowAsrSession(Dependencies{}) {}

SlidingWindowAsrSession::SlidingWindowAsrSession(Dependencies dependencies)
    : logger_("SlidingWindowSession"),
      modelLoader_(std::move(dependencies.modelLoader)),
      recognizerDependencies_(std::move(dependencies.recognizer)),
      engineFactory_(std::move(dependencies.engineFactory)) {
  if (!modelLoader_) modelLoader_ = loadSlidingWindowModels;
  // Must follow the defaulting of modelLoader_ above: copied earlier, an empty loader would be
  // handed on to the recognisers.
  if (!recognizerDependencies_.modelLoader) recognizerDependencies_.modelLoader = modelLoader_;
  if (!engineFactory_) engineFactory_ = [](StreamingModelVariant variant) { return variant.createManager(); };
  logger_.info("Created new SlidingWindowAsrSession");
}

// ---- Shared models ----

void SlidingWindowAsrSession::initialize() {
  std::unique_lock lock(mutex_);
  if (loadedModels_) {
    lock.unlock();
    logger_.info("Models already loaded, skipping initialization");
    return;
  }
  // The returned copy is dropped; what counts is the one kept in loadedModels_, which stays empty
  // if a cleanup came during the load.
  ensureModels(lock);
}

// Has three ways out: a copy of the loaded models, the result of a load already running, or a load
// of its own. The lock is held again on each of them, exceptions included, because createStream
// goes on to touch the registry.
AsrModels SlidingWindowAsrSession::ensureModels(std::unique_lock<std::mutex>& lock) {
  if (loadedModels_) return *loadedModels_;
  if (modelsLoading_) {
    // Another caller is loading: share its load and its error.
    auto loading = *modelsLoading_;
    lock.unlock();
    logger_.debug("Waiting for the models being loaded");
    try {
      AsrModels models = loading.get();
      lock.lock();
      return models;
    } catch (...) {
      lock.lock();
      throw;
    }
  }
  std::promise<AsrModels> done;
  // Set before the lock is released, so a caller arriving during the load finds the future and
  // joins it.
  modelsLoading_ = done.get_future().share();
  const uint64_t era = cleanups_;
  lock.unlock();

  logger_.info("Loading ASR models for session...");
  std::optional<AsrModels> models;
  try {
    models = modelLoader_();
  } catch (...) {
    lock.lock();
    // The slot is cleared only if it is still this load's. Example: a load starts at count 0, a
    // cleanup makes it 1 and a new caller publishes a second load; when the first one fails, 0 !=
    // 1 keeps it from erasing the second's future.
    if (cleanups_ == era) modelsLoading_.reset();
    done.set_exception(std::current_exception());
    throw;
  }
  logger_.info("ASR models loaded successfully");
  lock.lock();
  // After a cleanup the session keeps no models; the creations that waited for them still
  // finish with them, and are dropped when they do.
  if (cleanups_ == era) {
    loadedModels_ = *models;
    modelsLoading_.reset();
  }
  done.set_value(*models);
  // Moving is possible only here, after loadedModels_ and the waiters' future have taken their
  // copies.
  return std::move(*models);
}

// ---- Recognisers ----

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                                const SlidingWindowAsrConfig& config) {
  std::unique_lock lock(mutex_);
  auto existingWarning = [&] {
    logger_.warning("Stream already exists for source: " + sourceText(source) + ". Returning existing stream.");
  };
  if (auto it = streams_.find(source); it != streams_.end()) {
    auto stream = it->second;
    lock.unlock();
    existingWarning();
    return stream;
  }
  // Checked under the same lock hold as streams_, so a source is seen as registered, being created
  // or free, with no gap in which two callers could both start creating.
  if (auto it = streamsStarting_.find(source); it != streamsStarting_.end()) {
    auto starting = it->second;
    lock.unlock();
    logger_.debug("Waiting for the stream being created for source: " + sourceText(source));
    // Waits without the lock, which the creator needs to finish. Rethrows the creator's error; on
    // success this caller's own config has played no part.
    auto stream = starting.get();
    existingWarning();
    return stream;
  }
  std::promise<std::shared_ptr<SlidingWindowAsrManager>> done;
  streamsStarting_.emplace(source, done.get_future().share());
  const uint64_t era = cleanups_;

  try {
    const AsrModels models = ensureModels(lock);
    lock.unlock();

    logger_.info("Creating new stream for source: " + sourceText(source));
    auto stream = std::make_shared<SlidingWindowAsrManager>(config, recognizerDependencies_);
    stream->start(models, source);

    lock.lock();
    // A cleanup ran meanwhile and could not see this stream, so it is cancelled here. The creator
    // and those waiting still get a non-null, but cancelled, stream.
    if (cleanups_ != era) {
      lock.unlock();
      stream->cancel();
      logger_.info("Cancelled stream for source: " + sourceText(source));
      done.set_value(stream);
      return stream;
    }
    streams_[source] = stream;
    // Registered and taken off the starting list in one lock hold; a caller in between would
    // otherwise find neither and create a second stream.
    streamsStarting_.erase(source);
    done.set_value(stream);
    return stream;
  } catch (...) {
    // Reached with the lock held when the models failed, and without it when construction or
    // start() failed. Locking a unique_lock that already owns its mutex throws, hence the test.
    if (!lock.owns_lock()) lock.lock();
    if (cleanups_ == era) streamsStarting_.erase(source);
    // Every way out must fulfil the promise, or the waiters would get a broken_promise error
    // instead of the real one.
    done.set_exception(std::current_exception());
    throw;
  }
}

// Gives null while the source's stream is still being created; it does not wait as createStream
// does.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(source);
  return it == streams_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  // Dropped once the lock is let go: the last reference ends the stream (its cancelling, its
  // logging) with no lock of the session held.
  decltype(streams_)::node_type removed;
  {
    std::lock_guard lock(mutex_);
    removed = streams_.extract(source);
    if (!removed) return;
  }
  logger_.info("Removed stream for source: " + sourceText(source));
}

// Returns a snapshot: later changes to the registry do not show in it, and its shared pointers
// keep the streams alive.
std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

// ---- Engines ----

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
  std::unique_lock lock(mutex_);
  auto existingWarning = [&] {
    logger_.warning("Engine already exists for source: " + sourceText(source) + ". Returning existing engine.");
  };
  if (auto it = engines_.find(source); it != engines_.end()) {
    auto engine = it->second;
    lock.unlock();
    existingWarning();
    return engine;
  }
  if (auto it = enginesLoading_.find(source); it != enginesLoading_.end()) {
    auto loading = it->second;
    lock.unlock();
    logger_.debug("Waiting for the engine being created for source: " + sourceText(source));
    auto engine = loading.get();
    existingWarning();
    return engine;
  }
  std::promise<std::shared_ptr<StreamingAsrManager>> done;
  // From here the lock stays free until the engine has loaded; unlike a stream, an engine takes
  // nothing from the shared models.
  enginesLoading_.emplace(source, done.get_future().share());
  const uint64_t era = cleanups_;
  lock.unlock();

  try {
    logger_.info("Creating " + std::string(variant.displayName()) + " engine for source: " + sourceText(source));
    auto engine = engineFactory_(variant);
    engine->loadModels();

    lock.lock();
    if (cleanups_ != era) {
      lock.unlock();
      try {
        engine->reset();
      } catch (...) {
        // As in cleanup: nobody holds the engine for the session any more.
      }
      logger_.info("Reset engine for source: " + sourceText(source));
      done.set_value(engine);
      return engine;
    }
    engines_[source] = engine;
    enginesLoading_.erase(source);
    done.set_value(engine);
    return engine;
  } catch (...) {
    // Construction and load failures arrive here without the lock, which guards the erase below.
    if (!lock.owns_lock()) lock.lock();
    if (cleanups_ == era) enginesLoading_.erase(source);
    done.set_exception(std::current_exception());
    throw;
  }
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::lock_guard lock(mutex_);
  auto it = engines_.find(source);
  return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  // Dropped once the lock is let go: the last reference ends the engine (its cancelling, its
  // logging) with no lock of the session held.
  decltype(engines_)::node_type removed;
  {
    std::lock_guard lock(mutex_);
    removed = engines_.extract(source);
    if (!removed) return;
  }
  logger_.info("Removed engine for source: " + sourceText(source));
}

// ---- Cleanup ----

void SlidingWindowAsrSession::cleanup() {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
  {
    // Taken out first, so nobody is handed a recogniser that is being cancelled.
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
    engines.swap(engines_);
    loadedModels_.reset();
    // Creations still running finish on their own and drop what they made.
    ++cleanups_;
    // Dropping these futures does not disturb callers already waiting, who hold their own copies.
    // A creation begun after this point finds no entry and starts afresh instead of joining one
    // from before the cleanup.
    modelsLoading_.reset();
    streamsStarting_.clear();
    enginesLoading_.clear();
  }
  for (const auto& [source, stream] : streams) {
    stream->cancel();
    logger_.info("Cancelled stream for source: " + sourceText(source));
  }
  for (const auto& [source, engine] : engines) {
    try {
      engine->reset();
    } catch (...) {
      // A reset that fails leaves an engine nobody holds any more.
    }
    logger_.info("Reset engine for source: " + sourceText(source));
  }
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace vornic
