/*
 * Keeps one loaded model per variant behind a single mutex and fetches what is absent on the first
 * call that needs it. A request passes from the public methods to loadLocked, which finds what is
 * not ready, then to fetchLocked, which waits for another caller's download or starts one, and
 * ends in adoptLocked, which puts delivered models into the ready map and records their input
 * length. The methods ending in Locked expect the mutex to be held already; it is not recursive,
 * so they must not call the public ones. The free functions at the end act on the bound cache,
 * apart from a helper that adds up file sizes.
 */
#include "vornic/tts/kokoro/kokoro_model_cache.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vornic/core/exit_rule.h"
#include "vornic/core/exit_signal.h"
#include "vornic/tts/kokoro/chunk_runner.h"
#include "vornic/tts/kokoro/synthesizer_context.h"
#include "vornic/tts/shared/kokoro_model_inputs.h"
#include "vornic/tts/shared/tts_constants.h"
#include "vornic/tts/shared/tts_error.h"

namespace fs = std::filesystem;

namespace vornic {
namespace {

std::string label(ModelNames::TTS::Variant v) { return v == ModelNames::TTS::Variant::fiveSecond ? "5s" : "15s"; }

}  // namespace

KokoroModelCache::KokoroModelCache(std::optional<fs::path> directory, ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

void KokoroModelCache::loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants) {
  std::unique_lock lock(mutex_);
  loadLocked(lock, variants);
}

void KokoroModelCache::loadLocked(std::unique_lock<std::mutex>& lock,
                                  const std::optional<std::set<Variant>>& variants) {
  std::set<Variant> requested;
  if (variants && !variants->empty()) {
    requested = *variants;
  } else {
    requested = {Variant::fiveSecond, Variant::fifteenSecond};
  }
  // Looks at the ready map, not at downloadedModels_: a variant that was delivered but not adopted
  // still counts as missing, and fetchLocked then adopts it without a download.
  auto notReady = [&] {
    std::set<Variant> missing;
    for (Variant v : requested)
      if (!kokoroModels_.count(v)) missing.insert(v);
    return missing;
  };
  std::set<Variant> missing = notReady();
  if (missing.empty()) return;
  // A load is the engine's model work: refused once exit has begun, and waited for by exit.
  const ExitRule::ModelWork work(throwKokoroExiting);
  work.run([&] { fetchLocked(lock, requested, missing); });
}

void KokoroModelCache::fetchLocked(std::unique_lock<std::mutex>& lock, const std::set<Variant>& requested,
                                   std::set<Variant> missing) {
  auto notReady = [&] {
    std::set<Variant> out;
    for (Variant v : requested)
      if (!kokoroModels_.count(v)) out.insert(v);
    return out;
  };

  // A variant another caller is downloading is waited for (the wait releases the lock), then
  // found ready; only what nobody delivers or fetches is downloaded here.
  std::set<Variant> toDownload;
  // Each pass decides afresh, because the wait below gives up the lock and the maps may have
  // changed. Say 5s is being fetched by another call and 15s by nobody: this call waits, finds 5s
  // ready and leaves the loop with just 15s to download. Had the other download failed, 5s would
  // no longer be in downloading_ and both would be fetched here.
  for (;;) {
    toDownload.clear();
    bool fetchedElsewhere = false;
    for (Variant v : missing) {
      if (downloadedModels_.count(v)) continue;
      if (downloading_.count(v)) fetchedElsewhere = true;
      toDownload.insert(v);
    }
    if (!fetchedElsewhere) break;
    // Comparing the count, rather than looking into downloading_, lets a waiter notice that a
    // download ended even if a new one for the same variant began before it woke.
    const uint64_t ended = downloadsEnded_;
    downloadDone_.wait(lock, ExitSignal::tokenForThisThread(), [&] { return downloadsEnded_ != ended; });
    // Exit does not wait for that download: a synthesis fails now rather than fetch it itself.
    KokoroSynthesizer::throwIfExiting();
    missing = notReady();
    if (missing.empty()) return;
  }

  if (!toDownload.empty()) {
    downloading_.insert(toDownload.begin(), toDownload.end());
    // However this call ends, waiters look again.
    struct Finish {
      KokoroModelCache& cache;
      const std::set<Variant>& variants;
      // Changes shared members, so it must run with the lock held. That is why the catch block
      // below takes the lock back before rethrowing, and the normal path before adopting.
      ~Finish() {
        for (Variant v : variants) cache.downloading_.erase(v);
        ++cache.downloadsEnded_;
        cache.downloadDone_.notify_all();
      }
    } finish{*this, toDownload};
    // The download (and the loading and warm-up of its models) runs outside the lock: calls on
    // variants already ready never wait for it.
    lock.unlock();
    std::optional<TtsModels> delivered;
    try {
      delivered =
          TtsModels::download(toDownload, std::string(TtsConstants::defaultRepository), directory_, computeUnits_);
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
    for (const auto& [v, m] : delivered->kokoroModels) downloadedModels_[v] = m;
    // Worked out again because the lock was free during the download: a variant registered
    // meanwhile is already ready and keeps its registered model.
    adoptLocked(notReady());
    return;
  }
  adoptLocked(missing);
}

void KokoroModelCache::adoptLocked(const std::set<Variant>& missing) {
  if (missing.empty()) return;
  for (Variant v : missing) {
    auto it = downloadedModels_.find(v);
    // A variant that was not delivered, or came as null, fails the call here. Variants handled
    // earlier in the loop stay ready.
    if (it == downloadedModels_.end() || !it->second) throw TTSError::modelNotFound(std::string(v.fileName()));
    kokoroModels_[v] = it->second;
    tokenLengthCache_[v] = KokoroSynthesizer::inferTokenLength(*it->second);
    logger_.info("Loaded Kokoro " + label(v) + " model from cache");
  }

  // Read from one model and then kept, whichever variant is loaded later: one width serves both.
  if (!referenceDimension_) {
    if (auto m = referenceModelLocked()) referenceDimension_ = KokoroSynthesizer::refDim(*m);
  }

  std::vector<std::string> labels;
  for (const auto& [v, m] : kokoroModels_) labels.push_back(label(v));
  // Sorted as text, so with both variants loaded the log reads [15s, 5s].
  std::sort(labels.begin(), labels.end());
  std::string joined;
  for (size_t i = 0; i < labels.size(); ++i) joined += (i ? ", " : "") + labels[i];
  logger_.info("Kokoro models ready: [" + joined + "]");
}

// Prefers the 15 s model and falls back to whichever is ready. Null means that none is, so callers
// check for it.
std::shared_ptr<Model> KokoroModelCache::referenceModelLocked() const {
  if (auto it = kokoroModels_.find(Variant::fifteenSecond); it != kokoroModels_.end()) return it->second;
  if (!kokoroModels_.empty()) return kokoroModels_.begin()->second;
  return nullptr;
}

std::shared_ptr<Model> KokoroModelCache::model(Variant variant) {
  std::unique_lock lock(mutex_);
  return modelLocked(lock, variant);
}

// Looks again after loading, since loadLocked reports its result through the map alone. The
// caller's lock may be released and retaken on the way, so whatever the caller read from the
// members before may be out of date.
std::shared_ptr<Model> KokoroModelCache::modelLocked(std::unique_lock<std::mutex>& lock, Variant variant) {
  if (auto it = kokoroModels_.find(variant); it != kokoroModels_.end()) return it->second;
  loadLocked(lock, std::set<Variant>{variant});
  if (auto it = kokoroModels_.find(variant); it != kokoroModels_.end()) return it->second;
  throw TTSError::modelNotFound(std::string(variant.fileName()));
}

int KokoroModelCache::tokenLength(Variant variant) {
  std::unique_lock lock(mutex_);
  if (auto it = tokenLengthCache_.find(variant); it != tokenLengthCache_.end()) return it->second;
  const int length = KokoroSynthesizer::inferTokenLength(*modelLocked(lock, variant));
  tokenLengthCache_[variant] = length;
  return length;
}

int KokoroModelCache::referenceEmbeddingDimension() {
  std::unique_lock lock(mutex_);
  if (referenceDimension_) return *referenceDimension_;
  auto m = referenceModelLocked();
  // A ready 5 s model is enough, so the 15 s one is loaded for this only when nothing is ready.
  if (!m) {
    loadLocked(lock, std::set<Variant>{Variant::fifteenSecond});
    m = referenceModelLocked();
  }
  if (!m) throw TTSError::modelNotFound("Kokoro reference embedding model not available");
  // The lock was let go during a download: another call may have set it meanwhile.
  if (!referenceDimension_) referenceDimension_ = KokoroSynthesizer::refDim(*m);
  return *referenceDimension_;
}

void KokoroModelCache::registerPreloadedModels(const TtsModels& models) {
  std::lock_guard lock(mutex_);
  for (const auto& [v, m] : models.kokoroModels) {
    // Null entries are passed over; a variant already held is replaced together with its token
    // length. The reference dimension, once set, stays as it is.
    if (!m) continue;
    downloadedModels_[v] = m;
    kokoroModels_[v] = m;
    tokenLengthCache_[v] = KokoroSynthesizer::inferTokenLength(*m);
  }
  if (!referenceDimension_) {
    std::shared_ptr<Model> m = models.model(Variant::fifteenSecond);
    if (!m) m = referenceModelLocked();
    if (m) referenceDimension_ = KokoroSynthesizer::refDim(*m);
  }
}

namespace KokoroSynthesizer {

void loadModel(std::optional<ModelNames::TTS::Variant> variant) {
  auto cache = requireModelCache();
  if (variant) {
    cache->loadModelsIfNeeded(std::set<ModelNames::TTS::Variant>{*variant});
  } else {
    cache->loadModelsIfNeeded();
  }
}

std::shared_ptr<Model> model(ModelNames::TTS::Variant variant) { return requireModelCache()->model(variant); }

int64_t directorySize(const fs::path& folder) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    // An error while stepping ends the walk and keeps the bytes counted so far.
    if (ec) break;
    std::error_code entryError;
    // Does not follow links, so a link to a file adds nothing. An entry that cannot be examined is
    // skipped rather than ending the count.
    const auto status = it->symlink_status(entryError);
    if (entryError || !fs::is_regular_file(status)) continue;
    const auto size = it->file_size(entryError);
    if (!entryError) total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace KokoroSynthesizer
}  // namespace vornic
