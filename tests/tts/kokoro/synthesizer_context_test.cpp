/*
 * Exercises the context through which a model cache and a custom lexicon reach code deep inside a
 * synthesis call without being passed along. A with-function binds a value, runs a callable, hands
 * back its result and restores the earlier binding on return or on an exception. Readers called
 * inside see the innermost binding, and the require and ensure readers throw when there is none.
 * Another thread sees a binding only if it makes its own or installs a snapshot.
 */
#include "vornic/tts/kokoro/synthesizer_context.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/lexicon_cache.h"
#include "vornic/tts/shared/tts_error.h"

namespace vornic {
namespace {

namespace KS = KokoroSynthesizer;

TEST(SynthesizerContextTest, ReadersOutsideABindingFailWithTheirText) {
  try {
    KS::ensureRequiredFiles();
    // Reached only if nothing was thrown; without it a call that returned normally would pass
    // unnoticed.
    FAIL();
  } catch (const TTSError& e) {
    EXPECT_STREQ(e.what(),
                 "Processing failed: KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
                 "withLexiconAssets(_:operation:).");
  }
  EXPECT_THROW(KS::requireModelCache(), TTSError);
  // Reading the context itself does not throw outside a binding; a null pointer here means that no
  // lexicon was bound.
  EXPECT_EQ(KS::currentContext().customLexicon, nullptr);
}

TEST(SynthesizerContextTest, InnerBindingShadowsTheOuterOneForItsOperationOnly) {
  auto outer = std::make_shared<KokoroModelCache>();
  auto inner = std::make_shared<KokoroModelCache>();
  KS::withModelCache(outer, [&] {
    EXPECT_EQ(KS::requireModelCache(), outer);
    // An error thrown inside still restores the outer binding.
    EXPECT_THROW(KS::withModelCache(inner,
                                    [&]() -> int {
                                      EXPECT_EQ(KS::requireModelCache(), inner);
                                      throw std::runtime_error("inner failed");
                                    }),
                 std::runtime_error);
    EXPECT_EQ(KS::requireModelCache(), outer);
    const int v = KS::withCustomLexicon(TtsCustomLexicon::parse("word=wɜd"), [] {
      // Two levels are checked: the pointer says that something was bound, the optional behind it
      // that a lexicon is really there.
      EXPECT_TRUE(KS::currentContext().customLexicon && KS::currentContext().customLexicon->has_value());
      return 7;
    });
    EXPECT_EQ(v, 7);
  });
  EXPECT_THROW(KS::requireModelCache(), TTSError);
}

TEST(SynthesizerContextTest, ChildWorkInheritsAndConcurrentWorkKeepsItsOwn) {
  auto a = std::make_shared<KokoroModelCache>();
  auto b = std::make_shared<KokoroModelCache>();
  // Makes the two bindings overlap. Without it one thread could finish before the other starts,
  // and a single binding shared by both would pass too.
  std::barrier meet(2);
  std::shared_ptr<KokoroModelCache> seenA, seenB, seenChild;
  auto run = [&](std::shared_ptr<KokoroModelCache> mine, std::shared_ptr<KokoroModelCache>& seen) {
    KS::withModelCache(mine, [&] {
      meet.arrive_and_wait();  // both bindings are in force at once
      seen = KS::requireModelCache();
    });
  };
  {
    // Both threads join at the closing brace, so the two results are complete before they are
    // compared.
    std::jthread t1(run, a, std::ref(seenA));
    std::jthread t2(run, b, std::ref(seenB));
  }
  EXPECT_EQ(seenA, a);
  EXPECT_EQ(seenB, b);

  KS::withModelCache(a, [&] {
    // The capture is evaluated on the parent thread, while the binding is in force; calling
    // currentContext inside the child would read the child's own context.
    std::jthread child([snapshot = KS::currentContext(), &seenChild] {
      KS::ContextScope scope(snapshot);
      seenChild = KS::requireModelCache();
    });
  });
  EXPECT_EQ(seenChild, a);
}

}  // namespace
}  // namespace vornic
