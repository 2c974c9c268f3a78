#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stop_token>

#include "apps/quillo_ondrel/transcript_watcher.h"

#include "apps/quillo_ondrel/language_model_client.h"
#include "apps/quillo_ondrel/speech.h"
#include "apps/quillo_ondrel/speech_text.h"
#include "apps/quillo_ondrel/talkback.h"
#include "apps/quillo_ondrel/text_utils.h"
#include "tests/service/fake_language_model.h"
#include "tests/service/log_capture.h"
#include "tests/service/spoken_words.h"
#include "tests/support/temp_dir.h"

namespace vornic::quillo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vornic::testing::LogCapture;
using vornic::testing::readFile;
using vornic::testing::repeated;
using vornic::testing::TempDir;
using vornic::testing::writeFile;

std::string lineWithContent(const json& content, const std::string& stop = "end_turn") {
  return json{{"type", "assistant"}, {"message", {{"stop_reason", stop}, {"content", content}}}}.dump() + "\n";
}
// A finished answer whose content is these blocks.
std::string answerLine(const std::vector<json>& blocks, const std::string& stop = "end_turn") {
  return lineWithContent(json(blocks), stop);
}
json text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++count;
  return count;
}

TEST(TranscriptLineTest, OnlyFinishedAnswersWithTextCount) {
  struct Case {
    std::string line;
    std::optional<std::string> answer;
  };
  const json tool = {{"type", "tool_use"}, {"name", "x"}};
  const std::vector<Case> cases = {
      {answerLine({text("A"), tool, text("B")}), "A\nB"},
      {answerLine({text("Done.")}, "tool_use"), std::nullopt},
      {answerLine({tool}), std::nullopt},
      {answerLine({text("  \n ")}), std::nullopt},
      {answerLine({text("A"), "not an object"}), std::nullopt},
      {lineWithContent("just a string"), std::nullopt},
      {json{{"type", "user"}, {"message", {{"stop_reason", "end_turn"}, {"content", {text("A")}}}}}.dump(), std::nullopt},
      {"{\"type\":\"assistant\",", std::nullopt},
      {"[1,2]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(finishedAnswerText(c.line), c.answer) << c.line;
}

TEST(TranscriptLineTest, WaitAfterSpeakingFollowsTheFileSizeWithinHalfASecondAndThirty) {
  EXPECT_DOUBLE_EQ(waitAfterSpeaking(96044), 3.001375);
  EXPECT_DOUBLE_EQ(waitAfterSpeaking(16000), 0.5);
  EXPECT_DOUBLE_EQ(waitAfterSpeaking(16032), 0.501);
  EXPECT_DOUBLE_EQ(waitAfterSpeaking(0), 0.5);
  EXPECT_DOUBLE_EQ(waitAfterSpeaking(959968), 29.999);
  EXPECT_DOUBLE_EQ(waitAfterSpeaking(960000), 30.0);
}

TEST(TranscriptSwitchTest, TheEnvironmentAndTheSwitchFileDecide) {
  TempDir dir("cc-switch");
  const std::string file = dir / "switch";
  const EnvironmentLookup on = [](const char*) { return std::optional<std::string>("1"); };
  const EnvironmentLookup off = [](const char*) { return std::optional<std::string>("yes"); };
  const EnvironmentLookup unset = [](const char*) { return std::optional<std::string>(); };
  EXPECT_FALSE(isCCEnabled(unset, file));
  EXPECT_FALSE(isCCEnabled(off, file));
  EXPECT_TRUE(isCCEnabled(on, file));  // no switch file
  struct Case {
    std::string content;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{{"1", true}, {" 1\n", true}, {"0", false}, {"", false}, {"11", false},
                                         {"\xff\xfe", true}}) {
    writeFile(file, c.content);
    EXPECT_EQ(isCCEnabled(on, file), c.enabled) << c.content;
  }
  // A FIFO nobody writes must not hold the watcher.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(isCCEnabled(on, file));
}

// Before: a hand-off that could not be written or renamed into place (another user's file at
// the fixed name) failed silently, and the front end went on playing the old file.
TEST(TranscriptHandOffTest, AFailedWriteOrRenameIsLoggedWithItsReason) {
  LogCapture log;
  TempDir dir("cc-handoff");
  const std::string missing = dir / "missing" / "speak.json";
  EXPECT_FALSE(writeHandOffFile(missing, "/tmp/a.wav", "Sum", 1.0));
  EXPECT_TRUE(log.contains("] cc-watch hand-off write " + missing + " failed: No such file or directory\n"))
      << log.text();
  const std::string occupied = dir / "occupied";
  fs::create_directories(fs::path(occupied) / "inside");
  EXPECT_FALSE(writeHandOffFile(occupied, "/tmp/a.wav", "Sum", 1.0));
  EXPECT_TRUE(log.contains("] cc-watch hand-off rename to " + occupied + " failed: Is a directory\n")) << log.text();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";
}

// Before: the hand-off file was rewritten in place, so the front end could read it half
// written, and a link at its path was followed.
TEST(TranscriptHandOffTest, IsReplacedWholeAndPrivateAndNeverWrittenThroughALink) {
  TempDir dir("cc-handoff");
  const std::string path = dir / "speak.json";
  const std::string precious = dir / "precious";
  writeFile(precious, "keep");
  ASSERT_EQ(::symlink(precious.c_str(), path.c_str()), 0);
  ASSERT_TRUE(writeHandOffFile(path, "/tmp/a.wav", "Sum\u00e9", 1700000000.25));
  EXPECT_EQ(readFile(precious), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const json body = json::parse(readFile(path));
  EXPECT_EQ(body["wav"], "/tmp/a.wav");
  EXPECT_EQ(body["text"], "Sum\u00e9");
  EXPECT_DOUBLE_EQ(body["ts"].get<double>(), 1700000000.25);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no temporary left
}

// A private home with transcripts, a speech stand-in that records what it is asked, and sleeps
// that are recorded instead of slept.
class TranscriptWatcherTest : public ::testing::Test {
 protected:
  TranscriptWatcherTest() {
    fs::create_directories(root() / "proj-a" / "sub");
    fs::create_directories(root() / "proj-b");
  }
  fs::path root() const { return home_ / ".claude" / "projects"; }
  std::string handOff() const { return home_ / "speak.json"; }

  TranscriptWatcher makeWatcher(TranscriptReadLimits limits = {}) {
    TranscriptSpeech speech;
    speech.summarise = [this](const std::string& answer) {
      if (onSummarise_) onSummarise_(answer);
      summarised_.push_back(answer);
      return "Summary of " + answer;
    };
    speech.ready = [this] { return ready_; };
    speech.synthesize = [this](const std::string&) -> std::optional<std::string> {
      const std::string wav = home_ / ("speech" + std::to_string(++spoken_) + ".wav");
      writeFile(wav, std::string(96044, 'w'));
      return wav;
    };
    return TranscriptWatcher({root().string(), (home_ / "switch").string(), handOff()},
                             [](const char*) { return std::optional<std::string>("1"); }, speech,
                             [this](double s) {
                               sleeps_.push_back(s);
                               if (onSleep_) onSleep_();
                             },
                             limits);
  }

  static void append(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
  }

  TempDir home_{"cc-home"};
  std::vector<std::string> summarised_;
  std::vector<double> sleeps_;
  bool ready_ = true;
  int spoken_ = 0;
  std::function<void(const std::string&)> onSummarise_;
  std::function<void()> onSleep_;
};

TEST_F(TranscriptWatcherTest, SpeaksOnlyWhatIsAppendedAfterArmingAndHandsItOff) {
  LogCapture log;
  const fs::path old = root() / "proj-a" / "sub" / "old.jsonl";
  append(old, answerLine({text("Said before the start.")}));
  append(root() / "proj-b" / "notes.txt", answerLine({text("Not a transcript.")}));
  TranscriptWatcher watcher = makeWatcher();
  watcher.arm();
  EXPECT_TRUE(log.contains("] cc-watch armed on 1 transcript files\n"));

  // A transcript that appears later: what it holds at first sight is skipped.
  const fs::path fresh = root() / "proj-b" / "new.jsonl";
  append(fresh, answerLine({text("Skipped at first sight.")}));
  watcher.poll();
  EXPECT_TRUE(summarised_.empty());

  append(old, answerLine({text("First answer.")}) + answerLine({text("Second answer.")}));
  append(fresh, answerLine({text("Not finished.")}, "max_tokens"));
  watcher.poll();
  EXPECT_EQ(summarised_, (std::vector<std::string>{"First answer.", "Second answer."}));
  EXPECT_EQ(sleeps_, (std::vector<double>{3.001375, 3.001375}));
  EXPECT_TRUE(log.contains("] cc-watch end_turn len=13 file=old.jsonl\n"));
  EXPECT_TRUE(log.contains("] cc-watch summary: Summary of Second answer.\n"));
  const json body = json::parse(readFile(handOff()));
  EXPECT_EQ(body["text"], "Summary of Second answer.");
  EXPECT_EQ(body["wav"], (home_ / "speech2.wav").string());

  // Nothing new: nothing spoken again.
  watcher.poll();
  EXPECT_EQ(summarised_.size(), 2u);

  // Not ready: logged, but neither spoken nor handed off.
  ready_ = false;
  append(old, answerLine({text("While loading.")}));
  watcher.poll();
  EXPECT_EQ(spoken_, 2);
  EXPECT_TRUE(log.contains("] cc-watch summary: Summary of While loading.\n"));
}

// Before: the watcher's summary was bounded before the engine read numbers out as words: a reply
// of 100 KB of "1234567 " was spoken as 2,700 words, of amounts as 2,782, of decimals as 2,720.
TEST_F(TranscriptWatcherTest, WhatIsSpokenOfAnAnswerKeepsWithinTheBoundWhateverTheNumbers) {
  vornic::testing::FakeLanguageModel model;
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> reply;  // none: the model is unreachable and the answer is spoken
  };
  const std::string longAnswer = repeated("the parser keeps each line ", 4);
  const std::vector<Case> cases = {
      {"ordinary words", longAnswer, repeated("word ", 20000)},
      {"long numbers", longAnswer, repeated("1234567 ", 12800)},
      {"twelve digits", longAnswer, repeated("987654321987 ", 7900)},
      {"amounts", longAnswer, repeated("$1,234,567.89 ", 7300)},
      {"decimals", longAnswer, repeated("3.14159265 ", 9300)},
      {"numbers in the answer, no model", repeated("1234567 ", 12800), std::nullopt},
      {"amounts in the answer, no model", repeated("$1,234,567 ", 9300), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) model.replyWithResponse(*c.reply);
    const Talkback talkback("m", c.reply ? model.url() : "http://127.0.0.1:9/api/generate", httpLanguageModelPost());
    std::vector<std::string> spoken;
    TranscriptSpeech speech;
    speech.summarise = [&](const std::string& answer) { return talkback.talkbackSummary(answer); };
    speech.ready = [] { return true; };
    speech.synthesize = [&](const std::string& summary) -> std::optional<std::string> {
      spoken.push_back(summary);
      const std::string wav = home_ / "speech.wav";
      writeFile(wav, std::string(96044, 'w'));
      return wav;
    };
    TranscriptWatcher watcher({root().string(), (home_ / "switch").string(), handOff()},
                              [](const char*) { return std::optional<std::string>("1"); }, speech, [](double) {});
    const fs::path file = root() / "proj-a" / "numbers.jsonl";
    fs::remove(file);
    append(file, "");
    watcher.arm();
    append(file, answerLine({text(c.answer)}));
    watcher.poll();
    ASSERT_EQ(spoken.size(), 1u);
    const size_t words = vornic::testing::wordsTheEngineSays({normalizeForSpeech(spoken[0])});
    EXPECT_LE(words, 300u);
    EXPECT_GE(words, 250u);
    EXPECT_LE(spoken[0].size(), 3000u);
    EXPECT_EQ(json::parse(readFile(handOff()))["text"], spoken[0]);
  }
}

// Before: words were counted at white space, but the engine says each run of letters or digits
// between punctuation as a word of its own: a reply of "a,a,a,..." was spoken as about 1,500
// words, hyphenated English as 630.
TEST_F(TranscriptWatcherTest, WhatIsSpokenOfAnAnswerKeepsWithinTheBoundWhateverJoinsTheWords) {
  vornic::testing::FakeLanguageModel model;
  auto engine = std::make_shared<vornic::testing::TextRecordingEngine>();
  auto actor = std::make_shared<TTSActor>([&](const std::string&) { return engine; });
  actor->load("af_bella");
  const Speech speaking({"af_bella", 1.0f, "kokoro", "", (home_ / "tts_").string()}, actor, httpSpeechServerPost(),
                        Talkback("m", model.url(), httpLanguageModelPost()));
  TranscriptSpeech speech;
  speech.summarise = [&](const std::string& answer) { return speaking.talkbackSummary(answer); };
  speech.ready = [&] { return speaking.ready(); };
  speech.synthesize = [&](const std::string& summary) -> std::optional<std::string> {
    return speaking.synthesize(summary, "af_bella");
  };
  TranscriptWatcher watcher({root().string(), (home_ / "switch").string(), handOff()},
                            [](const char*) { return std::optional<std::string>("1"); }, speech, [](double) {});
  const fs::path file = root() / "proj-a" / "joined.jsonl";
  append(file, "");
  watcher.arm();
  for (const auto& [name, reply] : vornic::testing::repliesJoinedByPunctuation()) {
    SCOPED_TRACE(name);
    model.replyWithResponse(reply);
    engine->texts.clear();
    append(file, answerLine({text(repeated("the parser keeps each line ", 4))}));
    watcher.poll();
    ASSERT_FALSE(engine->texts.empty());
    const size_t words = vornic::testing::wordsTheEngineSays(engine->texts);
    EXPECT_LE(words, 300u);
    EXPECT_GE(words, 250u);
  }
}

// The watcher speaking through the service's own Kokoro engine on the fixture model, as
// main() wires it: the seconds of audio it hands off for each answer appended (0 when none).
class KokoroWatcher {
 public:
  KokoroWatcher(const fs::path& root, const fs::path& out, const std::string& engine, const std::string& modelURL)
      : speaking_(kokoro_.speech(engine, modelURL, (out / "tts_").string())),
        handOff_(out / "speak.json"),
        file_(root / "proj-a" / "kokoro.jsonl") {
    TranscriptSpeech speech;
    speech.summarise = [this](const std::string& answer) { return speaking_.talkbackSummary(answer); };
    speech.ready = [this] { return speaking_.ready(); };
    speech.synthesize = [this](const std::string& summary) -> std::optional<std::string> {
      try {
        return speaking_.synthesize(summary, "af_bella");
      } catch (...) {
        return std::nullopt;
      }
    };
    watcher_.emplace(
        TranscriptWatcher::Paths{root.string(), (out / "switch").string(), handOff_.string()},
        [](const char*) { return std::optional<std::string>("1"); }, speech, [](double) {});
    std::ofstream(file_, std::ios::binary | std::ios::trunc);
    watcher_->arm();
  }

  double secondsSpokenFor(const std::string& answer) {
    fs::remove(handOff_);
    std::ofstream(file_, std::ios::binary | std::ios::app) << answerLine({text(answer)});
    watcher_->poll();
    if (!fs::exists(handOff_)) return 0;
    return vornic::testing::wavSeconds(json::parse(readFile(handOff_))["wav"]);
  }

 private:
  vornic::testing::FixtureKokoroSpeech kokoro_;
  Speech speaking_;
  fs::path handOff_;
  fs::path file_;
  std::optional<TranscriptWatcher> watcher_;
};

// Before: a sentence of marks alone counted no word, yet the engine was handed each one and its
// pause followed it: a reply of "? " repeated was spoken as 1,499 such sentences, some nine times
// as long as 300 words of prose.
TEST_F(TranscriptWatcherTest, AnAnswerSummarisedAsMarksIsSpokenAboutAsLongAsTheBoundsProse) {
  vornic::testing::FakeLanguageModel model;
  const std::string answer = repeated("the parser keeps each line ", 4);  // long enough to be paraphrased
  for (const char* engine : {"kokoro", "chatterbox"}) {
    SCOPED_TRACE(engine);
    KokoroWatcher watcher(root(), home_.path(), engine, model.url());
    model.replyWithResponse(repeated("The quick brown fox jumps over the lazy dog. ", 200));
    const double prose = watcher.secondsSpokenFor(answer);
    ASSERT_GT(prose, 30.0);
    for (const auto& [name, reply] : vornic::testing::repliesOfMarks()) {
      model.replyWithResponse(reply);
      const double spoken = watcher.secondsSpokenFor(answer);
      EXPECT_LE(spoken, 2 * prose) << name << ": " << spoken << " s against " << prose << " s of prose";
    }
  }
}

// Before: an answer ending in a piece the engine can say nothing of ("All 12 tests pass. ✅")
// was not spoken at all: its synthesis failed, and the watcher said nothing.
TEST_F(TranscriptWatcherTest, AnAnswerWithAPieceOfNothingToSayIsSpoken) {
  KokoroWatcher watcher(root(), home_.path(), "kokoro", "http://127.0.0.1:9/api/generate");
  for (const auto& [text, without] : vornic::testing::answersWithAPieceOfNothingToSay()) {
    SCOPED_TRACE(text);
    const double alone = watcher.secondsSpokenFor(without);
    ASSERT_GT(alone, 0.0);
    const double spoken = watcher.secondsSpokenFor(text);
    EXPECT_GT(spoken, 0.0);
    // As long as the answer without that piece, give or take the jitter of one pause.
    EXPECT_NEAR(spoken, alone, 0.081);
  }
}

// Before: the offset moved to the file's size even when a line was only partly written, so the
// rest of that line was read alone next time and the answer was never spoken.
TEST_F(TranscriptWatcherTest, ALineCutByAPollIsReadWholeOnceOnTheNextPoll) {
  const fs::path file = root() / "proj-a" / "t.jsonl";
  append(file, "");
  TranscriptWatcher watcher = makeWatcher();
  watcher.arm();
  const std::string line = answerLine({text("Caf\u00e9 ready.")});
  const size_t cut = line.find("\u00e9") + 1;  // inside the two bytes of the accented letter
  append(file, line.substr(0, cut));
  watcher.poll();
  EXPECT_TRUE(summarised_.empty());
  EXPECT_EQ(watcher.offset(file.string()), 0u);
  append(file, line.substr(cut));
  watcher.poll();
  watcher.poll();
  EXPECT_EQ(summarised_, std::vector<std::string>{"Caf\u00e9 ready."});
  EXPECT_EQ(watcher.offset(file.string()), line.size());
}

TEST_F(TranscriptWatcherTest, ShrunkFilesAndTheSwitchNeverReplayOldContent) {
  const fs::path file = root() / "proj-a" / "t.jsonl";
  append(file, answerLine({text("Old.")}));
  TranscriptWatcher watcher = makeWatcher();
  watcher.arm();

  // Rewritten shorter: followed from its new end.
  writeFile(file, answerLine({text("Rewritten.")}).substr(0, 10));
  watcher.poll();
  EXPECT_EQ(watcher.offset(file.string()), 10u);
  writeFile(file, "");
  watcher.poll();

  // Switched off: what is written meanwhile is passed over, also after switching on again.
  writeFile(home_ / "switch", "0");
  append(file, answerLine({text("While off.")}));
  watcher.poll();
  fs::remove(home_ / "switch");
  watcher.poll();
  EXPECT_TRUE(summarised_.empty());
  append(file, answerLine({text("Back on.")}));
  watcher.poll();
  EXPECT_EQ(summarised_, std::vector<std::string>{"Back on."});
}

// Before: the state "dropping an over-long line" outlived a rewritten or emptied transcript and
// switching off and on, so the first answer afterwards was dropped; a transcript renamed over by
// another file was read from the old file's offset, losing the new file's first answer.
TEST_F(TranscriptWatcherTest, AResetOrReplacedTranscriptStartsAfresh) {
  const fs::path file = root() / "proj-a" / "t.jsonl";
  const std::string tooLong = answerLine({text(std::string(5000, 'y'))});
  const auto replaceWith = [&](const std::string& content) {
    const fs::path other = root() / "proj-a" / "t.jsonl.new";
    writeFile(other, content);
    fs::rename(other, file);
  };
  const std::string question = R"({"type":"user","message":{"content":"a question"}})" "\n";
  std::string padding;  // so that the new file is longer than the old offset
  while (padding.size() < 6000) padding += question;
  struct Case {
    std::string name;
    std::function<void(TranscriptWatcher&)> disturb;
    std::vector<std::string> spoken;
  };
  const std::vector<Case> cases = {
      {"rewritten shorter", [&](auto&) { writeFile(file, "{}\n"); }, {"After."}},
      {"emptied", [&](auto&) { writeFile(file, ""); }, {"After."}},
      {"switched off and on",
       [&](TranscriptWatcher& watcher) {
         writeFile(home_ / "switch", "0");
         watcher.poll();
         fs::remove(home_ / "switch");
       },
       {"After."}},
      {"replaced by a longer file",
       [&](auto&) { replaceWith(answerLine({text("New.")}) + padding); },
       {"New.", "After."}},
      {"replaced by a shorter file", [&](auto&) { replaceWith(answerLine({text("New.")})); }, {"New.", "After."}},
  };
  for (const bool midLine : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (midLine ? ", inside an over-long line" : ""));
      summarised_.clear();
      writeFile(file, answerLine({text("Old.")}));
      TranscriptWatcher watcher = makeWatcher({64 * 1024, 4096});
      watcher.arm();
      if (midLine) {
        append(file, tooLong.substr(0, 4500));
        watcher.poll();
      }
      c.disturb(watcher);
      watcher.poll();
      append(file, answerLine({text("After.")}));
      watcher.poll();
      EXPECT_EQ(summarised_, c.spoken);
    }
  }
}

// Before: a line the watcher could not hold in memory (under its line cap) made every poll
// fail at the same offset for ever, and transcripts after it in the scan were never read.
TEST_F(TranscriptWatcherTest, ALineBeyondTheMemoryItMayUseIsDroppedOnceAndTheRestIsRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not fail under an address-space limit";
#endif
  // A fresh process: its heap holds no free memory left by earlier tests that would let it
  // pass the cap.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [this] {
    LogCapture log;
    const fs::path big = root() / "proj-a" / "big.jsonl";
    const fs::path other = root() / "proj-b" / "other.jsonl";
    append(big, "");
    append(other, "");
    TranscriptWatcher watcher = makeWatcher();  // a line may hold 64 MiB
    const auto writeAndCap = [&] {
      {
        const std::string line = answerLine({text(std::string(48 * 1024 * 1024, 'z'))});
        std::ofstream out(big, std::ios::binary | std::ios::app);
        for (size_t at = 0; at < line.size(); at += 1024 * 1024) out << line.substr(at, 1024 * 1024);
        out << answerLine({text("After the big one.")});
      }
      append(other, answerLine({text("Other.")}));
      // From here the address space may grow by 32 MiB: the 48 MiB line cannot be held.
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (32u << 20);
      const rlimit cap{limit, limit};
      if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
    };
    std::stop_source stop;
    int polls = 0;
    onSleep_ = [&] {
      if (++polls == 1) writeAndCap();  // after arming, before the first poll
      if (polls == 5) stop.request_stop();
    };
    watcher.run(stop.get_token());

    std::sort(summarised_.begin(), summarised_.end());
    const std::string logged = log.text();
    const bool ok =
        summarised_ == std::vector<std::string>{"After the big one.", "Other."} &&
        occurrences(logged, "] cc-watch skipping a line") == 1 &&
        occurrences(logged, "] cc-watch skipping a line: no memory for it (std::bad_alloc) file=big.jsonl\n") == 1 &&
        occurrences(logged, "poll err") == 0;
    if (!ok) std::fprintf(stderr, "spoken %zu answers; log:\n%s", summarised_.size(), logged.c_str());
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Before: a throw while one transcript was read ended the whole poll, so transcripts after it
// in the scan waited for a poll in which nothing failed.
TEST_F(TranscriptWatcherTest, AFailureInOneTranscriptLeavesTheOthersToBeRead) {
  LogCapture log;
  const fs::path a = root() / "proj-a" / "a.jsonl";
  const fs::path b = root() / "proj-b" / "b.jsonl";
  append(a, "");
  append(b, "");
  TranscriptWatcher watcher = makeWatcher();
  watcher.arm();
  onSummarise_ = [](const std::string& answer) {
    if (answer == "Boom.") throw std::bad_alloc();
  };
  append(a, answerLine({text("Boom.")}) + answerLine({text("After.")}));
  append(b, answerLine({text("Other.")}));
  EXPECT_NO_THROW(watcher.poll());
  EXPECT_NE(std::find(summarised_.begin(), summarised_.end(), "Other."), summarised_.end());
  EXPECT_TRUE(log.contains("] cc-watch poll err: std::bad_alloc\n")) << log.text();
  watcher.poll();
  EXPECT_NE(std::find(summarised_.begin(), summarised_.end(), "After."), summarised_.end());
}

// Bytes the process has allocated and not freed.
size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Before: a transcript's whole growth was read into one string (1 GB appended between two polls
// cost 2 GB, and under a memory limit the throw ended the service), and a line of any length
// was parsed.
TEST_F(TranscriptWatcherTest, GrowthIsReadInBlocksHoldingAtMostOneLine) {
  LogCapture log;
  const fs::path file = root() / "proj-a" / "t.jsonl";
  append(file, "");
  TranscriptWatcher watcher = makeWatcher({64 * 1024, 4096});
  watcher.arm();
  {
    std::string grown;
    const std::string other = R"({"type":"user","message":{"content":"a question"}})" "\n";
    while (grown.size() < 16 * 1024 * 1024) grown += other;
    grown += answerLine({text("First.")}) + answerLine({text(std::string(5000, 'x'))}) + answerLine({text("Last.")});
    append(file, grown);
  }
  const size_t baseline = heapInUse();
  size_t peak = 0;
  onSummarise_ = [&](const std::string&) { peak = std::max(peak, heapInUse()); };
  watcher.poll();
  EXPECT_EQ(summarised_, (std::vector<std::string>{"First.", "Last."}));
  EXPECT_LT(peak - std::min(peak, baseline), 4u * 1024 * 1024);
  EXPECT_EQ(watcher.offset(file.string()), fs::file_size(file));

  // A line past the limit that is still being written is dropped up to its line feed.
  const std::string tooLong = answerLine({text(std::string(5000, 'y'))});
  append(file, tooLong.substr(0, 4500));
  watcher.poll();
  append(file, tooLong.substr(4500) + answerLine({text("After.")}));
  watcher.poll();
  EXPECT_EQ(summarised_, (std::vector<std::string>{"First.", "Last.", "After."}));
  EXPECT_EQ(occurrences(log.text(), "] cc-watch skipping a line: more than 4096 bytes file=t.jsonl\n"), 2u)
      << log.text();
}

// Before: a throw inside a poll (std::bad_alloc reading a huge growth) left the watcher thread
// uncaught and aborted the whole service.
TEST_F(TranscriptWatcherTest, AFailedPollIsLoggedAndTheNextPollGoesOn) {
  LogCapture log;
  const fs::path file = root() / "proj-a" / "t.jsonl";
  append(file, "");
  TranscriptWatcher watcher = makeWatcher();
  onSummarise_ = [](const std::string& answer) {
    if (answer == "Boom.") throw std::bad_alloc();
  };
  std::stop_source stop;
  int polls = 0;
  onSleep_ = [&] {
    if (++polls == 1) append(file, answerLine({text("Boom.")}) + answerLine({text("After.")}));
    if (polls == 3) stop.request_stop();
  };
  EXPECT_NO_THROW(watcher.run(stop.get_token()));
  EXPECT_EQ(summarised_, std::vector<std::string>{"After."});
  EXPECT_TRUE(log.contains("] cc-watch poll err: std::bad_alloc\n")) << log.text();
}

}  // namespace
}  // namespace vornic::quillo
