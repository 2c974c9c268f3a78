/*
 * Checks the text normaliser against no library, a full fake and a minimal one. A test first loads
 * its fake into the process, then builds a TextNormalizer and calls it. The prefix on the output
 * (N:, S: or M with the span) shows which library function ran, and lastInput shows the exact text
 * that function received.
 */
#include "vornic/itn/text_normalizer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace vornic {
namespace {

// Each test case runs in its own process, so loading a library here affects only that case.
void* loadGlobally(const char* path) {
  // TextNormalizer is handed no handle, so RTLD_GLOBAL is what puts the fake's symbols in the
  // scope that process-wide lookups search.
  void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle;
}

std::string lastInput(void* handle) {
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(handle, "fake_itn_last_input"));
  return fn ? fn() : "";
}

ASRResult sampleResult(const std::string& text) {
  ASRResult r;
  r.text = text;
  r.confidence = 0.9f;
  r.duration = 2.0;
  r.processingTime = 0.5;
  // Empty but present, so a test can tell timings that were kept from timings that were dropped.
  r.tokenTimings = std::vector<TokenTiming>{};
  ASRPerformanceMetrics metrics;
  metrics.rtfx = 4;
  r.performanceMetrics = metrics;
  return r;
}

TEST(TextNormalizerTest, WithoutLibraryEverythingPassesThrough) {
  TextNormalizer n;
  EXPECT_FALSE(n.isNativeAvailable());
  EXPECT_FALSE(n.version().has_value());
  EXPECT_EQ(n.ruleCount(), 0);
  EXPECT_FALSE(n.removeRule("x"));
  n.addRule("a", "b");
  n.clearRules();
  EXPECT_EQ(n.normalize("twenty  one"), "twenty  one");
  EXPECT_EQ(n.normalizeSentence("  a period  b "), "  a period  b ");
  EXPECT_EQ(n.normalizeSentence("x", 4), "x");
  auto r = n.normalize(sampleResult("one two"));
  EXPECT_EQ(r.text, "one two");
  EXPECT_TRUE(r.performanceMetrics.has_value());
}

TEST(TextNormalizerTest, FullLibraryIsBoundAndFiltersAmbiguousWords) {
  void* lib = loadGlobally(VORNIC_FAKE_ITN_FULL);
  TextNormalizer n;
  ASSERT_TRUE(n.isNativeAvailable());
  EXPECT_EQ(n.version(), std::optional<std::string>("fake-1.0"));
  EXPECT_EQ(n.normalize("  two  dot "), "N:  two  dot ");  // the plain call is not filtered

  // A sentence holding "Period" is trimmed and its runs of spaces collapsed before the call; the
  // next sentence has no such word and keeps its double space.
  EXPECT_EQ(n.normalizeSentence("  end  Period  here "), "S:end Period here");
  EXPECT_EQ(lastInput(lib), "end Period here");
  EXPECT_EQ(n.normalizeSentence("no  special words"), "S:no  special words");
  EXPECT_EQ(lastInput(lib), "no  special words");
  EXPECT_EQ(n.normalizeSentence("a dot b", 3), "M3:a dot b");

  n.addRule("x", "y");
  n.addRule("z", "w");
  EXPECT_EQ(n.ruleCount(), 2);
  EXPECT_TRUE(n.removeRule("x"));
  n.clearRules();
  EXPECT_EQ(n.ruleCount(), 0);
  EXPECT_FALSE(n.removeRule("x"));
}

TEST(TextNormalizerTest, ResultKeepsMetricsOnlyWhenTextUnchanged) {
  loadGlobally(VORNIC_FAKE_ITN_FULL);
  TextNormalizer n;
  auto same = n.normalize(sampleResult("same text"));
  EXPECT_EQ(same.text, "same text");
  EXPECT_TRUE(same.performanceMetrics.has_value());
  auto changed = n.normalize(sampleResult("one two"));
  // The S: prefix shows that results go through the sentence function, not the plain one.
  EXPECT_EQ(changed.text, "S:one two");
  EXPECT_FALSE(changed.performanceMetrics.has_value());
  EXPECT_TRUE(changed.tokenTimings.has_value());
  EXPECT_FLOAT_EQ(changed.confidence, 0.9f);
}

// The library takes C strings: text after an embedded NUL never reached it and was dropped.
TEST(TextNormalizerTest, TextOnBothSidesOfANulIsNormalised) {
  using namespace std::string_literals;
  void* lib = loadGlobally(VORNIC_FAKE_ITN_FULL);
  TextNormalizer n;
  // Each piece between NULs is its own call, so the last input is just "two". The s suffix keeps
  // the literal from ending at its first NUL.
  EXPECT_EQ(n.normalize("one\0two"s), "N:one\0N:two"s);
  EXPECT_EQ(lastInput(lib), "two");
  // The empty piece between the two NULs gets no prefix, so it is never sent, while the last piece
  // still has its spaces collapsed.
  EXPECT_EQ(n.normalizeSentence("a\0\0b  period c"s), "S:a\0\0S:b period c"s);
  EXPECT_EQ(n.normalizeSentence("\0x\0"s, 2), "\0M2:x\0"s);
  EXPECT_EQ(n.normalize(sampleResult("same\0one"s)).text, "same\0S:one"s);
  EXPECT_EQ(n.normalize("\0"s), "\0"s);
}

TEST(TextNormalizerTest, MinimalLibraryServesSentencesThroughNormalize) {
  loadGlobally(VORNIC_FAKE_ITN_MINIMAL);
  TextNormalizer n;
  ASSERT_TRUE(n.isNativeAvailable());
  // With no sentence functions to bind, the call falls back to nemo_normalize and the span of 5
  // has no effect.
  EXPECT_EQ(n.normalizeSentence("a  b", 5), "N:a  b");
  // The space collapsing happens on the normaliser's side, so "slash" triggers it here too.
  EXPECT_EQ(n.normalizeSentence("a  slash b"), "N:a slash b");
  EXPECT_EQ(n.ruleCount(), 0);
}

}  // namespace
}  // namespace vornic
