/*
 * Drives the rescorer end to end: a vocabulary term, a list of word timings and a table of CTC
 * log-probabilities go in, and the text with its replacements comes out. The table comes from
 * fixture audio scripted to emit chosen token ids at chosen frames, so a test decides what the
 * audio supports independently of what the transcript says. Several tests repeat their checks with
 * the tree-based candidate search switched on and off. The loaded spotter and tokenizer are shared
 * by the tests, while each test builds its own vocabulary and rescorer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fixture_ctc_spotter.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/vocabulary/vocabulary_rescorer.h"

namespace vornic {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// The fixture CTC pair and its tokenizer, loaded once.
struct Fixture {
  // Declared first, so the directory exists before the other members are loaded from it and is
  // destroyed after them.
  testing::TempDir dir{"vornic-rescorer"};
  // Optional because it can be built only in the constructor body, once the repository files have
  // been written.
  std::optional<CtcKeywordSpotter> spotter;
  std::shared_ptr<const CtcTokenizer> tokenizer;
  Fixture() {
    // The files must be written first: both loads below read from this directory.
    testing::writeFixtureCtcSpotterRepository(dir.path());
    spotter.emplace(CtcModels::loadDirect(dir.path()), 1024);
    tokenizer = CtcTokenizer::load(dir.path());
  }
};
// A function-local static is built on first use, so the cost of loading is paid once and only if a
// test needs it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// One token per word, at the given times.
std::vector<TokenTiming> timings(const std::vector<std::tuple<std::string, double, double>>& words) {
  std::vector<TokenTiming> out;
  for (const auto& [word, start, end] : words) {
    TokenTiming t;
    // The leading U+2581 marks a word start. Without it, adjoining entries would be merged into
    // one word when the word timings are built.
    t.token = "\u2581" + word;
    t.startTime = start;
    t.endTime = end;
    out.push_back(t);
  }
  return out;
}

// 5 s of audio whose CTC frames spell «kubernetes» from frame 10 (about 0.79-1.59 s).
struct SpokenKubernetes {
  CtcLogProbResult table;
  SpokenKubernetes() {
    const auto ids = fixture().tokenizer->encode("kubernetes");
    std::vector<std::pair<int, int>> script;
    // One token per frame, in order: id 0 lands on frame 10, id 1 on frame 11 and so on.
    for (size_t i = 0; i < ids.size(); ++i) script.emplace_back(10 + static_cast<int>(i), ids[i]);
    // 80000 samples for the 5 s clip means 16000 samples per second.
    table = fixture().spotter->computeWithStagedModels(testing::fixtureCtcSpotterAudio(script, 80000));
  }
};

// Fills in the token ids a term needs for scoring against the audio. The terms are taken by value
// and moved into the context.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
  CustomVocabularyContext vocab;
  for (auto& t : terms) {
    // Only a term with neither id list set is encoded. A list that is set but empty counts as set
    // and stays empty, which TermsThatAreNeverUsed relies on.
    if (!t.ctcTokenIds && !t.tokenIds) t.ctcTokenIds = fixture().tokenizer->encode(t.text);
    vocab.terms.push_back(std::move(t));
  }
  return vocab;
}

// Both id lists are left unset so that vocabularyOf encodes the text with the fixture tokenizer.
CustomVocabularyTerm term(const std::string& text, std::optional<Strings> aliases = std::nullopt) {
  return CustomVocabularyTerm(text, 10.0f, std::move(aliases), std::nullopt, std::nullopt);
}

VocabularyRescorer rescorerFor(const CustomVocabularyContext& vocab) {
  return VocabularyRescorer(*fixture().spotter, vocab, fixture().tokenizer);
}

// The two wrong words adjoin at 1.15 s and together cover 0.8 to 1.6 s, which is where
// SpokenKubernetes places the term.
const std::vector<std::tuple<std::string, double, double>> kDeploy = {
    {"deploy", 0.0, 0.4}, {"to", 0.4, 0.7}, {"cuber", 0.8, 1.15}, {"netties", 1.15, 1.6}, {"now", 1.7, 2.0}};

TEST(RescorerPassesTest, SplitWordsBecomeTheTermTheAudioSupports) {
  const SpokenKubernetes audio;
  const auto& t = audio.table;
  const auto vocab = vocabularyOf({term("Kubernetes")});
  // Both candidate searches must reach the same result; the flag is streamed into the first check
  // to tell which one failed.
  for (bool wordCentric : {false, true}) {
    const auto r = rescorerFor(vocab).usingBKTree(wordCentric);
    const auto out = r.ctcTokenRescore("deploy to cuber netties now", timings(kDeploy), t.logProbs, t.frameDuration,
                                       3.0f, 0.5, 0.5f);
    EXPECT_EQ(out.text, "deploy to Kubernetes now") << wordCentric;
    EXPECT_TRUE(out.wasModified);
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].originalWord, "cuber netties");
    EXPECT_EQ(out.replacements[0].replacementWord, "Kubernetes");
    // rfind with position 0 tests for a prefix. The scores that follow depend on the fixture audio
    // and are not pinned.
    EXPECT_EQ(out.replacements[0].reason.rfind("CTC-vs-CTC (multi-word): 'Kubernetes'=", 0), 0u);
  }
  // Without the term the text stays as it was.
  const auto none = rescorerFor(vocabularyOf({})).ctcTokenRescore(
      "deploy to cuber netties now", timings(kDeploy), t.logProbs, t.frameDuration, 3.0f, 0.5, 0.5f);
  EXPECT_EQ(none.text, "deploy to cuber netties now");
  EXPECT_FALSE(none.wasModified);
}

// Before: a NaN (or minus infinite) similarity floor let every candidate through, so a word
// that looks nothing like the term was replaced whenever the audio favoured the term.
TEST(RescorerPassesTest, ANonFiniteSimilarityFloorIsRefused) {
  const SpokenKubernetes audio;
  const auto& t = audio.table;
  const auto vocab = vocabularyOf({term("Kubernetes")});
  // The wrong word sits exactly where the audio spells the term, so the acoustic score favours a
  // replacement and only the similarity floor stands in its way.
  const auto words = timings({{"deploy", 0.0, 0.4}, {"to", 0.4, 0.7}, {"pizza", 0.8, 1.6}, {"now", 1.7, 2.0}});
  // NaN needs its own case because every ordered comparison with it is false, so a test such as
  // "similarity < floor" would reject nothing.
  for (float floor : {NAN, -INFINITY, INFINITY}) {
    SCOPED_TRACE(floor);
    for (bool wordCentric : {false, true}) {
      const auto out = rescorerFor(vocab).usingBKTree(wordCentric).ctcTokenRescore(
          "deploy to pizza now", words, t.logProbs, t.frameDuration, 3.0f, 0.5, floor);
      EXPECT_EQ(out.text, "deploy to pizza now");
      EXPECT_FALSE(out.wasModified);
    }
    // The same floor stored in the vocabulary is refused earlier, by an exception while the
    // rescorer is built, whereas the argument above leaves the text unchanged. A copy is altered
    // so that the next round starts from a valid vocabulary.
    auto withFloor = vocab;
    withFloor.minSimilarity = floor;
    EXPECT_THROW(rescorerFor(withFloor), std::invalid_argument);
  }
}

TEST(RescorerPassesTest, AudioOfTheRecognisedWordsKeepsThemWithoutABoost) {
  // The audio spells «cuber netties»: the words align perfectly, the term only in part.
  const auto ids = fixture().tokenizer->encode("cuber netties");
  std::vector<std::pair<int, int>> script;
  for (size_t i = 0; i < ids.size(); ++i) script.emplace_back(10 + static_cast<int>(i), ids[i]);
  const auto t = fixture().spotter->computeWithStagedModels(testing::fixtureCtcSpotterAudio(script, 80000));
  const auto r = rescorerFor(vocabularyOf({term("Kubernetes")}));
  const auto kept =
      r.ctcTokenRescore("x", timings(kDeploy), t.logProbs, t.frameDuration, 0.0f, 0.5, 0.5f);
  EXPECT_FALSE(kept.wasModified);
  EXPECT_EQ(kept.text, "deploy to cuber netties now");
  // The biasing weight is what lets a term win over audio that fits the words better.
  const auto boosted = r.ctcTokenRescore("x", timings(kDeploy), t.logProbs, t.frameDuration, 3.0f, 0.5, 0.5f);
  EXPECT_EQ(boosted.text, "deploy to Kubernetes now");
}

TEST(RescorerPassesTest, NothingToWorkOnReturnsTheTranscript) {
  const SpokenKubernetes audio;
  const auto& t = audio.table;
  const auto r = rescorerFor(vocabularyOf({term("Kubernetes")}));
  TokenTiming blank;
  blank.token = "<blank>";
  // No tokens at all and a lone blank both yield no words, so the transcript passed in comes back
  // verbatim instead of an empty string.
  for (const auto& tokens : {std::vector<TokenTiming>{}, std::vector<TokenTiming>{blank}}) {
    const auto out = r.ctcTokenRescore("as recognised", tokens, t.logProbs, t.frameDuration, 3.0f, 0.5, 0.5f);
    EXPECT_EQ(out.text, "as recognised");
    EXPECT_THAT(out.replacements, IsEmpty());
  }
  // An empty table comes with a frame duration of 0, so this must return before any time is
  // divided by that duration.
  const auto noFrames = r.ctcTokenRescore("as recognised", timings(kDeploy), {}, 0.0, 3.0f, 0.5, 0.5f);
  EXPECT_EQ(noFrames.text, "as recognised");
  // With words and frames but no replacement, the words are rejoined with single spaces.
  const auto rejoined = r.ctcTokenRescore("x", timings({{"all", 0.0, 0.2}, {"fine", 0.3, 0.5}}), t.logProbs,
                                          t.frameDuration, 3.0f, 0.5, 0.5f);
  EXPECT_EQ(rejoined.text, "all fine");
  EXPECT_FALSE(rejoined.wasModified);
}

TEST(RescorerPassesTest, TermsThatAreNeverUsed) {
  const SpokenKubernetes audio;
  const auto& t = audio.table;
  auto noIds = term("Kubernetes");
  // Set but empty, so vocabularyOf does not encode it and the term has nothing to score against
  // the audio.
  noIds.ctcTokenIds = std::vector<int>{};
  CustomVocabularyContext shortTerms = vocabularyOf({term("Kubernetes")});
  // "Kubernetes" has 10 characters, so a minimum of 11 excludes it by exactly one.
  shortTerms.minTermLength = 11;
  // In the third vocabulary both the text and its alias are five words long. The alias contains
  // the spoken word, yet must not pull in the term.
  for (const auto& vocab : {vocabularyOf({noIds}), shortTerms,
                            vocabularyOf({term("Kube netes very long name", Strings{"kubernetes is a tool now"})})}) {
    const auto out = rescorerFor(vocab).ctcTokenRescore("deploy to cuber netties now", timings(kDeploy), t.logProbs,
                                                        t.frameDuration, 3.0f, 0.5, 0.5f);
    EXPECT_FALSE(out.wasModified) << out.text;
  }
}

TEST(RescorerPassesTest, GuardsAndAliases) {
  const SpokenKubernetes audio;
  const auto& t = audio.table;
  // Places the word under test at 0.8 to 1.6 s, over the audio of the term, so that the acoustic
  // evidence speaks for replacing it.
  const auto words = [](const std::string& w) { return timings({{"use", 0.0, 0.5}, {w, 0.8, 1.6}}); };
  // An alias in the transcript becomes the term's text.
  const auto alias = rescorerFor(vocabularyOf({term("Kubernetes", Strings{"kube"})}))
                         .ctcTokenRescore("use kube", words("kube"), t.logProbs, t.frameDuration, 3.0f, 0.5, 0.5f);
  EXPECT_EQ(alias.text, "use Kubernetes");
  // A word that already is the term, or is another term, stays.
  const auto vocab = vocabularyOf({term("Kubernetes"), term("Kubernets")});
  for (const char* w : {"kubernetes", "Kubernets"}) {
    const auto out = rescorerFor(vocab).ctcTokenRescore("x", words(w), t.logProbs, t.frameDuration, 3.0f, 0.5, 0.5f);
    EXPECT_EQ(out.text, std::string("use ") + w);
  }
  // A stopword is never replaced alone.
  const auto stop = rescorerFor(vocabularyOf({term("Thee")}))
                        .ctcTokenRescore("x", words("the"), t.logProbs, t.frameDuration, 30.0f, 0.5, 0.5f);
  EXPECT_FALSE(stop.wasModified);
}

TEST(RescorerPassesTest, CreationLoadsTheTokenizer) {
  const auto vocab = vocabularyOf({term("Kubernetes")});
  // With a directory given, the tokenizer is read from there. The checks below also pin the
  // defaults: no tree is built, and the maximum distance is 3.
  const auto made = VocabularyRescorer::create(*fixture().spotter, vocab, {}, fixture().dir.path());
  EXPECT_TRUE(made.ctcTokenizer());
  EXPECT_FALSE(made.useBKTree());
  EXPECT_FALSE(made.bkTree());
  EXPECT_EQ(made.bkTreeMaxDistance(), 3);

  testing::TempDir data;
  // Points the default lookup at an empty temporary directory, so a model installed on the machine
  // running the test cannot satisfy it.
  testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  // Both failing calls must run before the copy below: first a given directory without a
  // tokenizer, then the default location.
  EXPECT_THROW(VocabularyRescorer::create(*fixture().spotter, vocab, {}, data.path()), CtcTokenizer::Error);
  EXPECT_THROW(VocabularyRescorer::create(*fixture().spotter, vocab), CtcTokenizer::Error);
  fs::create_directories(data / "Vornic/Models/parakeet-ctc-110m-coreml");
  // The tokenizer file alone is enough for the default lookup to succeed.
  fs::copy_file(fixture().dir / "tokenizer.json", data / "Vornic/Models/parakeet-ctc-110m-coreml/tokenizer.json");
  EXPECT_TRUE(VocabularyRescorer::create(*fixture().spotter, vocab).ctcTokenizer());
}

TEST(RescorerPassesTest, CandidateMatching) {
  const auto r = rescorerFor(vocabularyOf({term("Kubernetes"), term("New York")}));
  // usingBKTree returns a separate rescorer and leaves r on the plain search, which the later
  // comparisons between the two depend on.
  for (const auto& scanner : {r, r.usingBKTree()}) {
    const auto exact = scanner.findCandidateTermsForWord("kubernetes", {}, 0.5f);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].similarity, 1.0f);
    EXPECT_EQ(exact[0].spanLength, 1);

    // «cuber» alone scores 0.4; glued to «netties» it scores 0.75 times the length factor.
    const auto split = scanner.findCandidateTermsForWord("cuber", {"netties"}, 0.5f);
    ASSERT_FALSE(split.empty());
    for (const auto& c : split) {
      EXPECT_EQ(c.term.text, "Kubernetes");
      EXPECT_EQ(c.spanLength, 2);
    }
    // "cubernetties" has 12 characters and is 3 edits from "kubernetes": 1 - 3/12 = 0.75. Times
    // sqrt(10/12) that is about 0.685. It is read from the back because the tree search puts a
    // better match ahead of it.
    EXPECT_NEAR(split.back().similarity, 0.75 * std::sqrt(10.0 / 12.0), 1e-5);
  }
  // The tree also tries the spaced phrase against the term's text: «cuber netties» scores 9 / 13.
  EXPECT_EQ(r.findCandidateTermsForWord("cuber", {"netties"}, 0.5f).size(), 1u);
  const auto viaTree = r.usingBKTree().findCandidateTermsForWord("cuber", {"netties"}, 0.5f);
  ASSERT_EQ(viaTree.size(), 2u);
  // The space, the first letter and two surplus letters make 4 edits over 13 characters, so 9/13
  // or about 0.692, just ahead of the glued form at 0.685.
  EXPECT_NEAR(viaTree[0].similarity, 9.0 / 13, 1e-5);

  // Spaced phrases match multi-word terms; the closer span comes first.
  const auto city = r.findCandidateTermsForWord("new", {"york", "city"}, 0.5f);
  ASSERT_EQ(city.size(), 2u);
  EXPECT_EQ(city[0].spanLength, 2);
  EXPECT_EQ(city[0].similarity, 1.0f);
  EXPECT_EQ(city[1].spanLength, 3);
  EXPECT_NEAR(city[1].similarity, 1 - 5.0 / 13, 1e-5);
  // An empty word yields no candidates, even when the word after it resembles part of a term.
  EXPECT_THAT(r.findCandidateTermsForWord("", {"york"}, 0.5f), IsEmpty());
}

}  // namespace
}  // namespace vornic
