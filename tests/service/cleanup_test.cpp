/*
 * Checks how a raw dictation becomes the final text: a gate sends long texts to a language model,
 * finishes short ones locally, and the trimmed raw text is used when the model gives nothing
 * usable. The first tests call the prompt, gate and reply helpers directly. Later ones run
 * DictationCleaner with a post function that returns a canned body, then with the HTTP client
 * against FakeLanguageModel on 127.0.0.1. The last ones drive Dictation as a whole, where a
 * closing "over" in the raw text must survive the model's reply.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "apps/quillo_ondrel/cleanup.h"
#include "apps/quillo_ondrel/dictation.h"
#include "apps/quillo_ondrel/language_model_client.h"
#include "apps/quillo_ondrel/text_utils.h"
#include "tests/service/fake_language_model.h"
#include "tests/service/log_capture.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace vornic::quillo {
namespace {

using nlohmann::json;
using vornic::testing::FakeLanguageModel;
using vornic::testing::LogCapture;
using vornic::testing::ScopedEnv;

TEST(CleanupPromptTest, HasTheDocumentedShape) {
  EXPECT_EQ(CLEANUP_PROMPT.size(), 675u);
  EXPECT_EQ(characterCount(CLEANUP_PROMPT), 671u);
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl; (nl = CLEANUP_PROMPT.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(CLEANUP_PROMPT.substr(from, nl - from));
  }
  // The loop stops at the last newline, so the text after it is added here; 20 lines therefore
  // mean 19 newlines and none after "Cleaned:".
  lines.push_back(CLEANUP_PROMPT.substr(from));
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "Clean the dictation. Keep the user's exact words and meaning.");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[6], "  preserve it exactly at the end \u2014 do NOT drop it, do NOT rephrase it.");
  EXPECT_EQ(lines[9], "    1. X");
  EXPECT_EQ(lines[15], "");
  EXPECT_EQ(lines[17], "{RAW}");
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines[19], "Cleaned:");
  EXPECT_EQ(CLEANUP_PROMPT.find("{RAW}"), CLEANUP_PROMPT.rfind("{RAW}"));
}

TEST(CleanupRequestTest, BodyCarriesModelPromptAndOptions) {
  // The dictation itself contains {RAW}, to show that inserted text is not searched for the
  // placeholder again. A repeated replacement would change the prompt expected below.
  json body = json::parse(buildCleanupRequestBody("my-model", "one two {RAW} three"));
  EXPECT_EQ(body["model"], "my-model");
  std::string expectedPrompt = CLEANUP_PROMPT;
  expectedPrompt.replace(expectedPrompt.find("{RAW}"), 5, "one two {RAW} three");
  EXPECT_EQ(body["prompt"], expectedPrompt);
  EXPECT_EQ(body["stream"], false);
  // The JSON library treats -1 and -1.0 as equal, so the type needs its own check besides the
  // value.
  EXPECT_TRUE(body["keep_alive"].is_number_integer());
  EXPECT_EQ(body["keep_alive"], -1);
  EXPECT_EQ(body["options"].size(), 4u);
  EXPECT_DOUBLE_EQ(body["options"]["temperature"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(body["options"]["num_predict"].get<double>(), 256);
  EXPECT_DOUBLE_EQ(body["options"]["top_k"].get<double>(), 10);
  EXPECT_DOUBLE_EQ(body["options"]["num_ctx"].get<double>(), 1024);
  EXPECT_EQ(body.size(), 5u);
}

TEST(CleanupGateTest, OnlyLongTextsGoToTheModel) {
  struct Case {
    const char* text;
    bool toModel;
  };
  // A text needs at least four pieces and at least 20 characters to go to the model, and a tab
  // does not split pieces. The tabbed text with dddddddddddd has 27 characters but three pieces,
  // so it stays local. In the last row each e and its combining accent count as one character: 4 +
  // 15 = 19, although the text has 23 code points and 27 bytes.
  for (Case c : std::initializer_list<Case>{
           {"send it over", false},                        // 3 words
           {"ok thanks so much", false},                   // 4 words, 17 characters
           {"aaaa bbbb cccc dddd", false},                 // 4 words, 19 characters
           {"aaaa bbbb cccc ddddd", true},                 // 4 words, 20 characters
           {"aaaaaaaaaa bbbbbbbbbb cccccccccc", false},    // 3 long words
           {"aaaa  bbbb   cccc ddddd", true},              // runs of blanks are one gap
           {"aaaa\tbbbb cccc ddddd eeee", true},           // a tab does not split: 4 pieces
           {"aaaa\tbbbb cccc dddddddddddd", false},        // 3 pieces
           {"e\u0301e\u0301e\u0301e\u0301 bbbb cccc dddd", false},  // 19 characters, more bytes
       }) {
    EXPECT_EQ(needsLanguageModel(c.text), c.toModel) << c.text;
  }
}

TEST(CleanupGateTest, ShortTextsAreFinishedLocally) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first letter is capitalised, also outside ASCII, and a full stop is added unless the text
  // already ends in a mark such as ":" or ",".
  for (Case c : std::initializer_list<Case>{{"send it over", "Send it over."},
                                            {"ok thanks so much", "Ok thanks so much."},
                                            {"note:", "Note:"},
                                            {"wait,", "Wait,"},
                                            {"really?", "Really?"},
                                            {"Done!", "Done!"},
                                            {"\u00fcber cool", "\u00dcber cool."},
                                            {"42 apples", "42 apples."}}) {
    EXPECT_EQ(finishShortText(c.in), c.out) << c.in;
  }
}

TEST(CleanupReplyTest, PrefixesAreRemovedInOrderOnce) {
  // "Cleaned:" is tried first and "Output:" second, each once at the start of the text. So
  // "Cleaned: Output: fine" loses both, while in "Output: Cleaned: fine" the first try finds
  // nothing and "Cleaned:" is left over.
  EXPECT_EQ(stripReplyPrefixes("Cleaned: Output: fine"), "fine");
  EXPECT_EQ(stripReplyPrefixes("Output: Cleaned: fine"), "Cleaned: fine");
  EXPECT_EQ(stripReplyPrefixes("  cleaned:\n  fine \n"), "fine");
  EXPECT_EQ(stripReplyPrefixes("Cleaned: Cleaned: x"), "Cleaned: x");
  EXPECT_EQ(parseGenerateReply(R"({"response":"hi","done":true})"), "hi");
  EXPECT_EQ(parseGenerateReply(R"({"response":5})"), std::nullopt);
  EXPECT_EQ(parseGenerateReply(R"(["response"])"), std::nullopt);
  EXPECT_EQ(parseGenerateReply("<html>"), std::nullopt);
}

// Nine words and 37 characters after trimming, so it passes the gate; the outer blanks let the
// tests tell trimmed text from untouched text.
constexpr const char* kLong = "  so um I think we should ship it today  ";
constexpr const char* kLongTrimmed = "so um I think we should ship it today";

// A post function that answers with a fixed body, or throws.
LanguageModelPost answering(std::string body, std::vector<std::string>* seen = nullptr) {
  // The body is copied into the function, but seen is kept as a pointer, so that vector must
  // outlive the function.
  return [body, seen](const std::string&, const std::string& request) {
    if (seen) seen->push_back(request);
    return body;
  };
}

TEST(DictationCleanerTest, EveryFallbackGivesTheTrimmedRawText) {
  LogCapture log;
  struct Case {
    const char* name;
    LanguageModelPost post;
  };
  // Two rows have a well-formed reply with no text in it: "  \n" is blank after trimming, and
  // "Cleaned: " is blank once the prefix is gone. Both count as no answer rather than as an empty
  // dictation.
  std::vector<Case> cases = {
      {"not json", answering("Internal Server Error")},
      {"not an object", answering(R"(["x"])")},
      {"no response", answering(R"({"error":"model not found"})")},
      {"response not a string", answering(R"({"response":null})")},
      {"empty response", answering(R"({"response":"  \n"})")},
      {"only prefixes", answering(R"({"response":"Cleaned: "})")},
      {"transport failure",
       [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("connection refused"); }},
  };
  for (const Case& c : cases) {
    DictationCleaner cleaner("m", true, "http://127.0.0.1:1/api/generate", c.post);
    EXPECT_EQ(cleaner.cleanup(kLong), kLongTrimmed) << c.name;
  }
  EXPECT_TRUE(log.contains("cleanup err: connection refused"));
}

TEST(DictationCleanerTest, ModelTextIsUsedAndShortOrOffTextsNeverReachIt) {
  LogCapture log;
  std::vector<std::string> seen;
  DictationCleaner on("m", true, "u", answering(R"({"response":"\nCleaned: We should ship it today.\n"})", &seen));
  EXPECT_EQ(on.cleanup(kLong), "We should ship it today.");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(json::parse(seen[0])["prompt"].get<std::string>().find("Raw:\n" + std::string(kLongTrimmed) + "\n"),
            std::string::npos);

  EXPECT_EQ(on.cleanup(" send it over \n"), "Send it over.");
  EXPECT_TRUE(log.contains("cleanup gated (short): Send it over.\n"));
  EXPECT_EQ(on.cleanup(" \n "), "");
  EXPECT_EQ(seen.size(), 1u);

  // With cleanup switched off the text is only trimmed. Even "send it over" gets no capital or
  // full stop, unlike the gated case above.
  DictationCleaner off("m", false, "u", answering(R"({"response":"x"})", &seen));
  EXPECT_EQ(off.cleanup(kLong), kLongTrimmed);
  EXPECT_EQ(off.cleanup("send it over"), "send it over");
  EXPECT_EQ(seen.size(), 1u);
}

TEST(LanguageModelClientTest, PostsJsonDirectlyEvenWithAProxyInTheEnvironment) {
  FakeLanguageModel server;
  server.replyWithResponse("Tidy.");
  // A proxy that does not exist: going through it would fail.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  ScopedEnv noProxy("no_proxy", nullptr);
  DictationCleaner cleaner("m", true, server.url(), httpLanguageModelPost());
  // "Tidy." proves that the request reached the server, since a failed post would give the trimmed
  // raw text instead.
  EXPECT_EQ(cleaner.cleanup(kLong), "Tidy.");
  ASSERT_EQ(server.requestBodies().size(), 1u);
  EXPECT_EQ(server.requestContentTypes()[0], "application/json");
  EXPECT_EQ(json::parse(server.requestBodies()[0])["model"], "m");
}

TEST(LanguageModelClientTest, AnErrorStatusWithAResponseIsStillUsed) {
  FakeLanguageModel server;
  server.setReplyBody(R"({"response":"Still used."})", 500);
  DictationCleaner cleaner("m", true, server.url(), httpLanguageModelPost());
  EXPECT_EQ(cleaner.cleanup(kLong), "Still used.");
}

TEST(LanguageModelClientTest, ASlowServerRunsIntoTheTimeLimit) {
  LogCapture log;
  FakeLanguageModel server;
  server.replyWithResponse("Too late.");
  // The server would answer only after a minute (it is released when the test ends), so the
  // bound below shows the limit at work with a margin no loaded machine eats up.
  server.setDelay(2 * testing::generous(std::chrono::seconds(30)));
  // The client gives up after 0.3 seconds, long before the delayed reply. When the test ends, the
  // server's destructor wakes the waiting handler, so the long delay is not sat out.
  DictationCleaner cleaner("m", true, server.url(), httpLanguageModelPost(0.3));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cleaner.cleanup(kLong), kLongTrimmed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::generous(std::chrono::seconds(30)));
  EXPECT_TRUE(log.contains("cleanup err: "));
}

// Dictation with the recogniser replaced by a fixed raw text, and a model that says `reply`.
std::string dictate(const std::string& raw, const std::string& modelReply, bool enabled = true) {
  Dictation dictation([](const std::string&) { return std::vector<float>(16000); },
                      [raw](const std::vector<float>&) { return raw; },
                      DictationCleaner("m", enabled, "u", answering(json{{"response", modelReply}}.dump())));
  return dictation.doTranscribe("/some.wav", "");
}

TEST(OverGuardTest, SubmitWordSurvivesTheCleanup) {
  struct Case {
    const char* raw;
    const char* modelReply;
    const char* expected;
    bool enabled = true;
  };
  // When the raw text ends in "over" and the cleaned text does not, one closing mark is dropped
  // and " over." is added: "Anna!" becomes "Anna over.". A reply that already ends in the word
  // keeps its own mark, as "Anna over!" does. An empty reply falls back to the raw text, which
  // still has the word. In the last two rows "over" is not the final word, so the guard does
  // nothing.
  for (Case c : std::initializer_list<Case>{
           {"please send the email to anna over", "Please send the email to Anna.", "Please send the email to Anna over."},
           {"please send the email to anna over.", "Please send the email to Anna!", "Please send the email to Anna over."},
           {"please send the email to anna, over", "Please send the email to Anna", "Please send the email to Anna over."},
           {"please send the email to anna OVER", "Please send the email to Anna over!", "Please send the email to Anna over!"},
           {"please send the email to anna over", "", "please send the email to anna over"},
           {"send it over", "unused", "Send it over."},
           {"send it over", "unused", "send it over", false},
           {"it is game over now", "It is game over now.", "It is game over now."},
           {"we will talk it over later", "We will talk it over later.", "We will talk it over later."},
       }) {
    EXPECT_EQ(dictate(c.raw, c.modelReply, c.enabled), c.expected) << c.raw;
  }
}

// Before: the submit-word test had no word boundary, so a raw text ending in "moreover" got
// " over." appended ("Moreover over.").
TEST(OverGuardTest, WordsThatOnlyEndInOverAreLeftAlone) {
  LogCapture log;
  // "moreover" and "the turnover" are too short for the model and take the local path, while the
  // two longer sentences go through the model, so the guard is tested on both.
  EXPECT_EQ(dictate("moreover", "unused"), "Moreover.");
  EXPECT_EQ(dictate("there is some cake leftover", "There is some cake leftover."), "There is some cake leftover.");
  EXPECT_EQ(dictate("i woke up with a hangover", "I woke up with a hangover."), "I woke up with a hangover.");
  EXPECT_EQ(dictate("the turnover", "unused"), "The turnover.");
  EXPECT_FALSE(log.contains("over-guard"));
  EXPECT_TRUE(rawEndsWithSubmitWord("game-over"));
  EXPECT_FALSE(rawEndsWithSubmitWord("moreover."));
}

TEST(OverGuardTest, ReappendingLogsAndDropsOnePunctuationMark) {
  LogCapture log;
  EXPECT_EQ(dictate("could you please send it over", "Could you please send it?"), "Could you please send it over.");
  EXPECT_TRUE(log.contains("over-guard: cleaner dropped 'over', re-appended\n"));
  // Trimming gives "Done!!", one mark is dropped to leave "Done!", and then " over." follows.
  EXPECT_EQ(reappendSubmitWord("  Done!!  "), "Done! over.");
}

TEST(DictationTest, FailedRecognitionGivesAnEmptyTextAndStillLogsTimings) {
  LogCapture log;
  Dictation dictation([](const std::string& path) -> std::vector<float> { throw std::runtime_error("no file " + path); },
                      [](const std::vector<float>&) { return std::string("never"); },
                      DictationCleaner("m", true, "u", answering(R"({"response":"x"})")));
  EXPECT_EQ(dictation.doTranscribe("/missing.wav", "h\u00e9llo"), "");
  const std::string text = log.text();
  EXPECT_NE(text.find("STT error: no file /missing.wav\n"), std::string::npos);
  // The prior text has six bytes but five characters, and the logged length is in characters.
  // Nothing follows the colon because the result is empty.
  EXPECT_NE(text.find("ms prior_len=5: \n"), std::string::npos);
  EXPECT_NE(text.find("] stt="), std::string::npos);
}

TEST(DictationTest, TimingLineShowsTheFirstEightyCharacters) {
  LogCapture log;
  std::string longText;
  // 30 groups give 120 characters, or 119 once the last blank is trimmed. The first 80 characters
  // are 20 groups, which take 100 bytes, so a cut at 80 bytes would stop too early and fail the
  // test.
  for (int i = 0; i < 30; ++i) longText += "\u00e9ab ";  // 4 characters each
  Dictation dictation([](const std::string&) { return std::vector<float>(16000); },
                      [](const std::vector<float>&) { return std::string("raw words for the model here"); },
                      DictationCleaner("m", true, "u", answering(json{{"response", longText}}.dump())));
  dictation.doTranscribe("/a.wav", "");
  const std::string text = log.text();
  const std::string expectedPrefix = characterPrefix(trimWhitespace(longText), 80);
  EXPECT_EQ(characterCount(expectedPrefix), 80u);
  EXPECT_NE(text.find("prior_len=0: " + expectedPrefix + "\n"), std::string::npos);
}

}  // namespace
}  // namespace vornic::quillo
