#pragma once
// The synthesis pipeline's collaborators, bound to the running thread by the facade around each
// synthesis instead of being passed to every operation. Work the pipeline hands to other
// threads takes a snapshot (currentContext) and installs it there (ContextScope), so child
// work sees its parent's bindings and concurrent syntheses see only their own.
#include <memory>
#include <optional>
#include <utility>

#include "vornic/core/app_logger.h"
#include "vornic/tts/text/lexicon_asset_manager.h"
#include "vornic/tts/text/tts_custom_lexicon.h"

namespace vornic {

class KokoroModelCache;

namespace KokoroSynthesizer {

// The pipeline's logger (category "KokoroSynthesizer").
const AppLogger& logger();

struct Context {
  std::shared_ptr<KokoroModelCache> modelCache;
  std::shared_ptr<LexiconAssetManager> lexiconAssets;
  // Null, or an optional that is itself empty, when no custom lexicon is bound.
  std::shared_ptr<const std::optional<TtsCustomLexicon>> customLexicon;
};

// A copy of the bindings of the running thread.
Context currentContext();

// Installs a whole context on this thread for its lifetime, then puts the previous one back.
class ContextScope {
 public:
  explicit ContextScope(Context context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Context previous_;
};

template <typename Operation>
decltype(auto) withModelCache(std::shared_ptr<KokoroModelCache> cache, Operation&& operation) {
  Context c = currentContext();
  c.modelCache = std::move(cache);
  ContextScope scope(std::move(c));
  return std::forward<Operation>(operation)();
}

template <typename Operation>
decltype(auto) withLexiconAssets(std::shared_ptr<LexiconAssetManager> assets, Operation&& operation) {
  Context c = currentContext();
  c.lexiconAssets = std::move(assets);
  ContextScope scope(std::move(c));
  return std::forward<Operation>(operation)();
}

template <typename Operation>
decltype(auto) withCustomLexicon(std::optional<TtsCustomLexicon> lexicon, Operation&& operation) {
  Context c = currentContext();
  c.customLexicon = std::make_shared<const std::optional<TtsCustomLexicon>>(std::move(lexicon));
  ContextScope scope(std::move(c));
  return std::forward<Operation>(operation)();
}

// The bound values, or TTSError::processingFailed naming the missing context.
std::shared_ptr<KokoroModelCache> requireModelCache();
std::shared_ptr<LexiconAssetManager> requireLexiconAssets();

}  // namespace KokoroSynthesizer
}  // namespace vornic
