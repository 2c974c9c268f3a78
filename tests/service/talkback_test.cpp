#include "apps/quillo_ondrel/talkback.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <stdexcept>

#include "apps/quillo_ondrel/language_model_client.h"
#include "apps/quillo_ondrel/speech_text.h"
#include "apps/quillo_ondrel/text_utils.h"
#include "tests/service/fake_language_model.h"
#include "tests/service/log_capture.h"
#include "tests/service/spoken_words.h"

namespace vornic::quillo {
namespace {

using nlohmann::json;
using vornic::testing::FakeLanguageModel;
using vornic::testing::LogCapture;
using vornic::testing::repeated;

TEST(TalkbackPromptTest, HasTheDocumentedShape) {
  EXPECT_EQ(TALKBACK_PROMPT.size(), 526u);
  EXPECT_EQ(TALKBACK_PROMPT.find("{RAW}"), TALKBACK_PROMPT.rfind("{RAW}"));
  EXPECT_NE(TALKBACK_PROMPT.find("\n\nMessage:\n{RAW}\n\nParaphrase:"), std::string::npos);
  EXPECT_EQ(TALKBACK_PROMPT.back(), ':');
}

TEST(PreprocessForTalkbackTest, StripsWhatCannotBeSpoken) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"took 12 ms then 15ms and 20 ms", "took 12 ms then and"},
           {"took 12 ms then 15ms", "took 12 ms then 15ms"},
           {"see build.log:42 and 1.2.3-beta", "see and"},
           {"Connect to 192.168.1.10:8080 now", "Connect to now"},
           {"Using qwen3-vl:2b-instruct for this", "Using that model for this"},
           {"Fixed it: . Done", "Fixed it. Done"},
           {"keep notes.backup, drop config.yaml", "keep notes.backup, drop"},
           {"p95 latency is 40 ms, median 12 ms", "latency is 40 ms, 12 ms"},
           {"```\nint x;\n```", ""},
           {"Run `make` now", "Run now"},
           {"| a | b |\nok", "ok"},
           {"# Title\n- item one\n* item two\n---", "Title item one item two"},
           {"Bumped to v2.1 today", "Bumped to today"},
           {"Works , fine !", "Works, fine!"},
       }) {
    EXPECT_EQ(preprocessForTalkback(c.in), c.out) << c.in;
  }
}

// The rule as written, tried from every word boundary by the regular-expression engine.
std::string fileAndHostNamesByTheRule(const std::string& text) {
  return regexReplaceAll("\\b[\\w\\-]+\\.\\w{2,4}(:\\d+)?\\b", text, " ");
}

// Before: a combining mark after a non-word character was taken into the name and dropped with
// it, where the rule's word boundary skips the mark and keeps it.
TEST(RemoveFileAndHostNamesTest, GivesWhatTheRuleGivesMarksIncluded) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"see build.log:42 and", "see   and"},
           {"keep notes.backup", "keep notes.backup"},
           {"a-a-a-a", "a-a-a-a"},
           {"ab.cd-ef.gh", "  "},
           {"--a.bc", "-- "},
           {"file.txt:8080x", " :8080x"},
           {"ab.cd:12.ef", " .ef"},
           {" \u0301ab.cd", " \u0301 "},
           {"-\u0301ab.cd x", "-\u0301  x"},
           {"\u0301x.yz", "\u0301 "},
           {".\u200cab.cd", ".\u200c "},
           {"x.yz\u0301", " "},
           {"\u0903ab.cd", " "},
           {"host.ab\u200bcd", "host.ab\u200bcd"},
       }) {
    EXPECT_EQ(fileAndHostNamesByTheRule(c.in), c.out) << "the table itself: " << c.in;
    EXPECT_EQ(removeFileAndHostNames(c.in), c.out) << c.in;
  }
}

TEST(RemoveFileAndHostNamesTest, AgreesWithTheRuleOnRandomText) {
  // Name parts, separators, and the characters word boundaries treat specially: combining and
  // spacing marks, format characters (joiners among them), other digits, a modifier, a tag.
  const std::vector<std::string> alphabet = {
      "a",      "b",      "Z",      "1",      "7",      "-",      "-",       ".",       ".",
      ":",      " ",      "_",      "\n",     "/",      "\u00e9", "\u0301", "\u0301", "\u0903",
      "\u200b", "\u200c", "\u200d", "\u00ad", "\u00a0", "\u0663", "\U0001F3FB", "\U000E0061", "\u3042",
  };
  std::mt19937 random(54);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 16);
  int differing = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += alphabet[pick(random)];
    const std::string expected = fileAndHostNamesByTheRule(text);
    if (removeFileAndHostNames(text) != expected && ++differing <= 5) {
      ADD_FAILURE() << "differs on \"" << text << "\": expected \"" << expected << "\"";
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST(PadShortOutputTest, MakesShortRepliesWholePhrases) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Done.", "That part is done."},
           {"  OK.  ", "Got it."},
           {"Shipped.", "That change is in."},
           {"FIXED.", "That bug is fixed."},
           {"All tests pass", "All tests pass Ready when you are."},
           {"", " Ready when you are."},
           // Before: only blanks separated words.
           {"one\ttwo\nthree four five", "one\ttwo\nthree four five"},
           {"one\ttwo\nthree\u00a0four", "one\ttwo\nthree\u00a0four Ready when you are."},
           {"one two three four five", "one two three four five"},
       }) {
    EXPECT_EQ(padShortOutput(c.in), c.out) << c.in;
  }
}

std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " word" : "word");
  return text;
}

TEST(TalkbackSummaryTest, AsksTheModelOnlyForLongAnswersAndFallsBackOnFailure) {
  FakeLanguageModel model;
  Talkback talkback("tiny-model", model.url(), httpLanguageModelPost());

  EXPECT_EQ(talkback.talkbackSummary("  \n "), "");
  EXPECT_EQ(talkback.talkbackSummary("```\ncode\n```"), " Ready when you are.");
  EXPECT_EQ(talkback.talkbackSummary(words(14)), words(14));
  EXPECT_TRUE(model.requestBodies().empty());

  model.replyWithResponse("  Shipped.  ");
  EXPECT_EQ(talkback.talkbackSummary(words(15)), "That change is in.");
  ASSERT_EQ(model.requestBodies().size(), 1u);
  const json body = json::parse(model.requestBodies()[0]);
  EXPECT_EQ(body.size(), 5u);
  EXPECT_EQ(body["model"], "tiny-model");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["keep_alive"], -1);
  EXPECT_EQ(body["options"],
            json({{"temperature", 0.2}, {"num_predict", 200.0}, {"top_k", 10.0}, {"num_ctx", 4096.0}}));
  EXPECT_NE(body["prompt"].get<std::string>().find("Message:\n" + words(15) + "\n\nParaphrase:"), std::string::npos);
  EXPECT_EQ(model.requestContentTypes()[0], "application/json");

  model.replyWithResponse("");
  EXPECT_EQ(talkback.talkbackSummary(words(15)), " Ready when you are.");
  model.setReplyBody(R"({"response":"So we shipped it and it works."})", 500);
  EXPECT_EQ(talkback.talkbackSummary(words(15)), "So we shipped it and it works.");
  for (const char* bad : {"not json", "[1]", R"({"response":7})", R"({"other":"x"})"}) {
    model.setReplyBody(bad);
    EXPECT_EQ(talkback.talkbackSummary(words(15)), words(15)) << bad;
  }
}

TEST(TalkbackSummaryTest, AnUnreachableModelIsLoggedAndTheTextKept) {
  LogCapture log;
  Talkback talkback("m", "http://127.0.0.1:9/api/generate", httpLanguageModelPost());
  const std::string answer = words(20) + " at build.log";
  EXPECT_EQ(talkback.talkbackSummary(answer), words(20) + " at");
  EXPECT_TRUE(log.contains("] talkback err: ")) << log.text();
}

}  // namespace
}  // namespace vornic::quillo

namespace vornic::quillo {
namespace {

std::string sentences(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "Step " + std::to_string(i) + " of the plan is 2.5 times done. ";
  return text;
}

// Before: whatever the model (or whoever serves its port) answered was spoken whole, 68 minutes
// of audio for a 65 KB reply.
TEST(TalkbackSummaryTest, AFarLongerReplyOrFallBackIsCutAtASentenceEndWithinTheBound) {
  FakeLanguageModel model;
  model.replyWithResponse(sentences(5000));
  const std::string spoken = Talkback("m", model.url(), httpLanguageModelPost()).talkbackSummary(words(20));
  EXPECT_EQ(sentences(5000).rfind(spoken, 0), 0u);
  EXPECT_EQ(spoken.back(), '.');
  EXPECT_EQ(spoken.substr(spoken.size() - 11), "times done.");
  EXPECT_LE(blankSeparatedPieceCount(spoken), 300u);
  EXPECT_GE(blankSeparatedPieceCount(spoken), 200u);

  // With a test-sized bound: the fall-back text of an unreachable model, and a reply that is one
  // endless word.
  const SpokenLimit small{12, 200};
  LogCapture log;
  EXPECT_EQ(Talkback("m", "http://127.0.0.1:9/api/generate", httpLanguageModelPost(), small)
                .talkbackSummary(sentences(40)),
            "Step 0 of the plan is times done.");
  model.replyWithResponse(std::string(100000, 'a'));
  EXPECT_EQ(Talkback("m", model.url(), httpLanguageModelPost(), small).talkbackSummary(words(20)),
            std::string(200, 'a'))
      << "the short-output phrase counts towards the bound too";
}

// Words the Kokoro engine says for a summary: those it makes of the text as the service speaks it.
size_t wordsAfterTheFrontEnd(const std::string& summary) {
  return vornic::testing::wordsTheEngineSays({normalizeForSpeech(summary)});
}

// Before: the bound was measured before "%" and "&" became words, and words were counted at
// blanks only: 100 KB of "%" was spoken as 3,004 words, one word per line as 600. Then it was
// measured before the engine read numbers out as words: 100 KB of "1234567 " was spoken as 2,700
// words, of amounts as 2,782, of decimals as 2,720.
TEST(TalkbackSummaryTest, TheBoundHoldsOnWhatIsSpoken) {
  FakeLanguageModel model;
  Talkback talkback("m", model.url(), httpLanguageModelPost());
  struct Case {
    const char* name;
    std::string reply;
  };
  for (const Case& c : {Case{"%", repeated("%", 100000)}, Case{"&", repeated("&", 100000)},
                        Case{"1%", repeated("1%", 50000)}, Case{"one word per line", repeated("word\n", 20000)},
                        Case{"tabs", repeated("word\t", 20000)}, Case{"no-break spaces", repeated("word\u00a0", 20000)},
                        Case{"sentences of symbols", repeated("Up 5% & more. ", 5000)},
                        Case{"long numbers", repeated("1234567 ", 12800)},
                        Case{"twelve digits", repeated("987654321987 ", 7900)},
                        Case{"amounts", repeated("$1,234,567.89 ", 7300)},
                        Case{"decimals", repeated("3.14159265 ", 9300)},
                        Case{"sentences of numbers", repeated("Paid $1,234,567.89 for 1234567 units. ", 2700)}}) {
    model.replyWithResponse(c.reply);
    const std::string summary = talkback.talkbackSummary(words(20));
    const std::string spoken = normalizeForSpeech(summary);
    const size_t words = wordsAfterTheFrontEnd(summary);
    EXPECT_LE(words, 300u) << c.name;
    EXPECT_GE(words, 250u) << c.name;
    EXPECT_LE(spoken.size(), 3000u) << c.name;
    EXPECT_LE(summary.size(), 3000u) << c.name;
    EXPECT_EQ(c.reply.rfind(summary, 0), 0u) << c.name;
    const size_t after = summary.size();
    EXPECT_TRUE(summary.back() == '.' || c.reply[after] == ' ' || c.reply[after] == '\n' ||
                c.reply[after] == '\t' || c.reply.compare(after, 2, "\u00a0") == 0 || c.reply[after] == '%' ||
                c.reply[after] == '&' || c.reply[after] == '1')
        << c.name << ": never inside a word, at \"" << c.reply.substr(after, 4) << "\"";
  }
}

// Before: the byte bound held on the spoken form only, so the summary returned and logged kept
// the reply's white space: 898,500 bytes for a 1 MB reply.
TEST(TalkbackSummaryTest, TheSummaryKeepsWithinTheByteBoundWhateverItsWhiteSpace) {
  FakeLanguageModel model;
  const std::string reply = repeated("word" + std::string(100, ' ') + "\n\t", 9000);  // within the 1 MiB reply cap
  model.replyWithResponse(reply);
  const std::string summary = Talkback("m", model.url(), httpLanguageModelPost()).talkbackSummary(words(20));
  EXPECT_LE(summary.size(), 3000u);
  EXPECT_GE(wordCount(summary), 25u);
  EXPECT_EQ(reply.rfind(summary, 0), 0u);
  EXPECT_EQ(summary.substr(summary.size() - 4), "word");
}

}  // namespace
}  // namespace vornic::quillo
