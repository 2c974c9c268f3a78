/*
 * Holds the bindings in one thread-local Context, which a ContextScope swaps out on construction
 * and restores on destruction. Scopes on a thread must end in reverse order of creation, because
 * each restores what it found.
 */
#include "vornic/tts/kokoro/synthesizer_context.h"

#include "vornic/tts/shared/tts_error.h"

namespace vornic::KokoroSynthesizer {
namespace {
thread_local Context boundContext;
}  // namespace

const AppLogger& logger() {
  static const auto* log = new AppLogger("KokoroSynthesizer");  // never destroyed: see AppLogger
  return *log;
}

Context currentContext() { return boundContext; }

ContextScope::ContextScope(Context context) : previous_(std::exchange(boundContext, std::move(context))) {}

ContextScope::~ContextScope() { boundContext = std::move(previous_); }

// Callers may use the result unchecked, since an unbound cache throws; the returned shared_ptr
// keeps the cache alive beyond the scope.
std::shared_ptr<KokoroModelCache> requireModelCache() {
  if (!boundContext.modelCache)
    throw TTSError::processingFailed(
        "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).");
  return boundContext.modelCache;
}

std::shared_ptr<LexiconAssetManager> requireLexiconAssets() {
  if (!boundContext.lexiconAssets)
    throw TTSError::processingFailed(
        "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or withLexiconAssets(_:operation:).");
  return boundContext.lexiconAssets;
}

}  // namespace vornic::KokoroSynthesizer
