#include "apps/quillo_ondrel/speech.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>

#include "apps/quillo_ondrel/language_model_client.h"
#include "apps/quillo_ondrel/text_utils.h"
#include "tests/service/fake_language_model.h"
#include "tests/service/fake_speech_server.h"
#include "tests/service/log_capture.h"
#include "tests/service/spoken_words.h"
#include "tests/support/temp_dir.h"

namespace vornic::quillo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vornic::testing::FakeSpeechServer;
using vornic::testing::LogCapture;
using vornic::testing::pcm16WavOf;
using vornic::testing::readFile;
using vornic::testing::repeated;
using vornic::testing::repliesJoinedByPunctuation;
using vornic::testing::TempDir;
using vornic::testing::wordsTheEngineSays;
using vornic::testing::wordsTheOutsideServerMayRead;

// Speaks every text as one sample per character of value 'A'..; fails on texts holding "fail".
// Its load waits for the test when asked to.
class FakeEngine : public SpeechEngine {
 public:
  std::shared_future<void> loadGate;
  bool loadFails = false;
  std::vector<std::string> texts;
  std::vector<float> speeds;
  int samples = 0;  // per text; 0: one per character
  std::function<void()> onSynthesize;

  void initialize(const std::string&) override {
    if (loadGate.valid()) loadGate.wait();
    if (loadFails) throw std::runtime_error("no voice here");
  }
  std::vector<std::uint8_t> synthesize(const std::string& text, const std::string&, float speed) override {
    texts.push_back(text);
    speeds.push_back(speed);
    if (text.find("fail") != std::string::npos) throw std::runtime_error("cannot say that");
    if (onSynthesize) onSynthesize();
    const std::string wav = pcm16WavOf(samples ? samples : static_cast<int>(text.size()), 7);
    return {wav.begin(), wav.end()};
  }
};

class SpeechTest : public ::testing::Test {
 protected:
  std::shared_ptr<TTSActor> loadedActor() {
    auto actor = std::make_shared<TTSActor>([this](const std::string&) { return engine_; });
    actor->load("af_bella");
    return actor;
  }
  Speech speech(std::shared_ptr<TTSActor> actor, std::string engine = "kokoro", std::string url = "",
                double maxAudioSeconds = kMaxSynthesisAudioSeconds) {
    SpeechSettings settings{"af_bella", 1.25f, std::move(engine), std::move(url), (out_ / "tts_").string(),
                            maxAudioSeconds};
    return Speech(settings, std::move(actor), httpSpeechServerPost(),
                  Talkback("m", "http://127.0.0.1:9/api/generate", httpLanguageModelPost()));
  }
  size_t filesWritten() const { return std::distance(fs::directory_iterator(out_.path()), {}); }

  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  TempDir out_{"quillo-speech"};
  LogCapture log_;
};

TEST_F(SpeechTest, JoinsSentencesWithTheirPausesIntoOnePrivateFile) {
  Speech s = speech(loadedActor());
  const std::string path = s.synthesize("Hello there. How are you?", "af_bella");
  EXPECT_EQ(engine_->texts, (std::vector<std::string>{"Hello there.", "How are you?"}));
  EXPECT_EQ(engine_->speeds, (std::vector<float>{1.25f, 1.25f}));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(path.rfind((out_ / "tts_").string(), 0), 0u);
  EXPECT_EQ(path.size(), (out_ / "tts_").string().size() + 36 + 4);

  const std::string wav = readFile(path);
  const size_t audio = wav.size() - 44;
  const size_t zeros = audio - 2 * (12 + 12);  // one sample (2 bytes) per character, two pieces
  EXPECT_GE(zeros, 230u * 48);
  EXPECT_LE(zeros, 310u * 48);
  EXPECT_EQ(wav.substr(44 + 24, zeros), std::string(zeros, '\0'));
  EXPECT_EQ(wav.substr(wav.size() - 2), std::string("\x07\x00", 2)) << "nothing after the last piece";
  EXPECT_TRUE(log_.contains("ms bytes=" + std::to_string(wav.size()) + " -> " + path + " (2 chunks)\n")) << log_.text();
}

TEST_F(SpeechTest, OneSentenceIsTheEnginesWavUnchanged) {
  Speech s = speech(loadedActor());
  const std::string path = s.synthesize("  Hello   world  ", "af_bella");
  EXPECT_EQ(engine_->texts, std::vector<std::string>{"Hello world"});
  EXPECT_EQ(readFile(path), pcm16WavOf(11, 7));
  EXPECT_TRUE(log_.contains(" -> " + path + " (single)\n"));
}

TEST_F(SpeechTest, AFailedSentenceFailsTheWholeTextAndLeavesNoFile) {
  Speech s = speech(loadedActor());
  EXPECT_THROW(s.synthesize("Hello there. Then fail here.", "af_bella"), std::exception);
  EXPECT_EQ(s.speak("Hello there. Then fail here.", "af_bella"), "ERR: synth failed");
  EXPECT_EQ(filesWritten(), 0u);
}

// Before a load ends, speech answers at once; a failed load leaves speech off for good.
TEST_F(SpeechTest, SpeechDuringAndAfterTheLoad) {
  std::promise<void> gate;
  engine_->loadGate = gate.get_future().share();
  auto actor = std::make_shared<TTSActor>([this](const std::string&) { return engine_; });
  Speech s = speech(actor);
  std::thread loading([&] { actor->load("af_bella"); });
  EXPECT_EQ(s.speak("Hello.", "af_bella"), "ERR: tts not ready");
  EXPECT_EQ(s.talkback("Done.", "af_bella"), "That part is done.");
  gate.set_value();
  loading.join();
  EXPECT_TRUE(actor->ready());
  const std::string reply = s.talkback("Done.", "af_bella");
  ASSERT_NE(reply.find('\t'), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.find('\t') + 1), "That part is done.");
  EXPECT_TRUE(fs::exists(reply.substr(0, reply.find('\t'))));
  EXPECT_TRUE(log_.contains("] talkback summary: That part is done.\n"));

  auto failing = std::make_shared<FakeEngine>();
  failing->loadFails = true;
  auto failed = std::make_shared<TTSActor>([&](const std::string&) { return failing; });
  failed->load("af_bella");
  EXPECT_FALSE(failed->ready());
  EXPECT_EQ(failed->mgr(), nullptr);
  EXPECT_TRUE(log_.contains("] Kokoro init err: no voice here\n"));
  Speech none = speech(failed);
  EXPECT_EQ(none.speak("Hello.", "af_bella"), "ERR: tts not ready");
  EXPECT_THROW(none.synthesize("Hello.", "af_bella"), std::exception);
}

TEST_F(SpeechTest, TheSpeechServersWavIsUsedAndEveryFailureFallsBackToKokoro) {
  FakeSpeechServer server;
  Speech s = speech(loadedActor(), "chatterbox", server.url());
  const std::string served = pcm16WavOf(100, 3);
  server.reply(200, served);
  const std::string path = s.synthesize("Wait 5ms & go.", "af_bella");
  EXPECT_EQ(readFile(path), served);
  EXPECT_TRUE(engine_->texts.empty());
  ASSERT_EQ(server.requestBodies().size(), 1u);
  EXPECT_EQ(json::parse(server.requestBodies()[0]),
            json({{"text", "Wait 5 milliseconds and go."}, {"exaggeration", 0.5}, {"cfg_scale", 0.7}}));
  EXPECT_TRUE(log_.contains("] tts-chatterbox ")) << log_.text();

  struct Case {
    int status;
    std::string body;
    const char* logged;
  };
  for (const Case& c : {Case{500, served, "chatterbox HTTP error"},
                        Case{302, served, "chatterbox HTTP error"},
                        // Before: any 200 body was handed to the front end as audio.
                        Case{200, "<html>oops</html>", "chatterbox reply is not a WAV file"}}) {
    server.reply(c.status, c.body);
    const std::string fallback = s.synthesize("Hello.", "af_bella");
    EXPECT_EQ(readFile(fallback), pcm16WavOf(6, 7)) << c.status;
    EXPECT_TRUE(log_.contains(std::string("] chatterbox failed, falling back to kokoro: ") + c.logged + "\n"))
        << log_.text();
  }
  for (const char* url : {"http://127.0.0.1:9/speak", "not a url"}) {
    Speech down = speech(loadedActor(), "chatterbox", url);
    EXPECT_EQ(readFile(down.synthesize("Hello.", "af_bella")), pcm16WavOf(6, 7)) << url;
  }
  // Only "chatterbox" exactly selects the server.
  Speech capital = speech(loadedActor(), "Chatterbox", server.url());
  const size_t asked = server.requestBodies().size();
  capital.synthesize("Hello.", "af_bella");
  EXPECT_EQ(server.requestBodies().size(), asked);
}

// The words a summary is bounded by are those the Kokoro front end makes of what the engine is
// handed: one call for a short sentence, else each sentence, in parts when it is long.
TEST_F(SpeechTest, SpokenWordsAreThoseTheFrontEndMakesOfWhatTheEngineIsHanded) {
  Speech s = speech(loadedActor());
  // Read whole, "x.5" would be "x point five" and "$1.5 million" "one point five million dollars";
  // the engine is handed "x." apart from "5", and "$1.5" in one part and "million" in the next.
  for (const std::string& text : {std::string("Hello."), std::string("Paid $1,234,567.89 today. It was 3.5 times more!"),
                                  std::string("Version x.5 is out, e.g. in 12:30 or the 1990s"),
                                  std::string("See a,b,c and/or https://x.org/a_b-c?d=1 or me@x.org on 2024-05-17."),
                                  repeated("word ", 398) + "$1.5 million for 1234567 units now."}) {
    engine_->texts.clear();
    s.synthesize(text, "af_bella");
    EXPECT_EQ(spokenWordCount(normalizeForSpeech(text)), wordsTheEngineSays(engine_->texts)) << text;
  }
}

// Before: the talkback bound counted a number as one word, but the engine reads "1234567" out as
// nine, and an outside server's own front end may read it at up to two words a digit.
TEST_F(SpeechTest, TalkbackSpeaksWithinTheBoundWhicheverFrontEndReadsTheNumbers) {
  const std::string answer = repeated("1234567 ", 12800);  // spoken as it is: the model is down
  Speech kokoro = speech(loadedActor());
  const std::string reply = kokoro.talkback(answer, "af_bella");
  ASSERT_NE(reply.find('\t'), std::string::npos) << reply.substr(0, 200);
  EXPECT_LE(wordsTheEngineSays(engine_->texts), 300u);
  EXPECT_GE(wordsTheEngineSays(engine_->texts), 250u);

  FakeSpeechServer server;
  server.reply(200, pcm16WavOf(100, 3));
  const SpeechSettings settings{"af_bella", 1.0f, "chatterbox", server.url(), (out_ / "tts_").string()};
  SpokenLimit limit;
  limit.frontEnd = settings.frontEnd();
  Speech outside(settings, loadedActor(), httpSpeechServerPost(),
                 Talkback("m", "http://127.0.0.1:9/api/generate", httpLanguageModelPost(), limit));
  ASSERT_NE(outside.talkback(answer, "af_bella").find('\t'), std::string::npos);
  ASSERT_EQ(server.requestBodies().size(), 1u);
  const std::string sent = json::parse(server.requestBodies()[0])["text"];
  size_t words = blankSeparatedPieceCount(sent);
  for (char c : sent) words += std::isdigit(static_cast<unsigned char>(c)) ? 2 : 0;
  EXPECT_LE(words, 300u) << "every digit counted as two words";
  EXPECT_GE(words, 250u);
}

// Before: words were counted at white space, but the engine says each run of letters or digits
// between punctuation as a word of its own, and so may an outside server: a reply of "a,a,a,..."
// was spoken as about 1,500 words, URLs as 460, snake_case paths as 518.
TEST_F(SpeechTest, TalkbackSpeaksWithinTheBoundWhateverJoinsTheWords) {
  vornic::testing::FakeLanguageModel model;
  FakeSpeechServer server;
  server.reply(200, pcm16WavOf(100, 3));
  const auto talkbackThrough = [&](const std::string& engine, const std::string& url) {
    const SpeechSettings settings{"af_bella", 1.0f, engine, url, (out_ / "tts_").string()};
    SpokenLimit limit;
    limit.frontEnd = settings.frontEnd();
    return Speech(settings, loadedActor(), httpSpeechServerPost(),
                  Talkback("m", model.url(), httpLanguageModelPost(), limit));
  };
  const std::string answer = repeated("the parser keeps each line ", 4);  // long enough to be paraphrased
  for (const auto& [name, text] : repliesJoinedByPunctuation()) {
    SCOPED_TRACE(name);
    model.replyWithResponse(text);
    engine_->texts.clear();
    ASSERT_NE(talkbackThrough("kokoro", "").talkback(answer, "af_bella").find('\t'), std::string::npos);
    const size_t said = wordsTheEngineSays(engine_->texts);
    EXPECT_LE(said, 300u);
    EXPECT_GE(said, 250u);

    const size_t asked = server.requestBodies().size();
    ASSERT_NE(talkbackThrough("chatterbox", server.url()).talkback(answer, "af_bella").find('\t'), std::string::npos);
    ASSERT_EQ(server.requestBodies().size(), asked + 1);
    const std::string sent = json::parse(server.requestBodies().back())["text"];
    const size_t read = wordsTheOutsideServerMayRead(sent);
    EXPECT_LE(read, 300u);
    EXPECT_GE(std::max(read, wordsTheEngineSays({sent})), 250u);
  }
}

TEST_F(SpeechTest, NewFilesArePrivateAndNeverReplaceOrFollowWhatIsThere) {
  const std::uint8_t bytes[] = {1, 2, 3};
  const fs::path target = out_ / "target";
  testing::writeFile(target, "keep");
  fs::create_symlink(target, out_ / "link.wav");
  EXPECT_THROW(writeNewPrivateFile((out_ / "link.wav").string(), bytes, 3), std::exception);
  EXPECT_THROW(writeNewPrivateFile(target.string(), bytes, 3), std::exception);
  EXPECT_EQ(readFile(target), "keep");

  const mode_t previous = ::umask(022);  // the service sets 077; the mode must not depend on it
  writeNewPrivateFile((out_ / "new.wav").string(), bytes, 3);
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::lstat((out_ / "new.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(out_ / "new.wav"), std::string("\x01\x02\x03"));

  Speech s = speech(loadedActor());
  EXPECT_NE(s.synthesize("Hello.", "af_bella"), s.synthesize("Hello.", "af_bella"));
}

// Waits for one byte from the child; '\0' when none comes (it ended, or a minute passed).
char nextByteFrom(int fd) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&ready, 1, 60000) != 1 || ::read(fd, &byte, 1) != 1) return '\0';
  return byte;
}

// Before: a speak stopped midway (SIGTERM is the service's normal stop) left its file at the
// final name, with a header saying 0 bytes of audio.
TEST_F(SpeechTest, ASpeakStoppedAtAnyPointLeavesNoFile) {
  constexpr int kSentences = 6;
  std::string text;
  for (int i = 0; i < kSentences; ++i) text += "Sentence number " + std::to_string(i) + " is here. ";
  engine_->samples = 24000;
  Speech s = speech(loadedActor());
  std::mt19937 random(std::random_device{}());
  for (const int signal : {SIGTERM, SIGKILL}) {
    for (int round = 0; round < 12; ++round) {
      // Held: the child waits inside the engine for each next sentence, so the stop lands with
      // exactly `made` sentences in the file. Free: it runs on, and the stop lands wherever.
      const bool held = round % 2 == 0;
      const int made = std::uniform_int_distribution<int>(0, kSentences)(random);
      const std::string point = std::string(held ? "held" : "free") + " after " + std::to_string(made) +
                                " sentences, signal " + std::to_string(signal);
      int progress[2];
      int go[2];
      ASSERT_EQ(::pipe(progress), 0);
      ASSERT_EQ(::pipe(go), 0);
      engine_->onSynthesize = [&] {
        char byte = 'p';
        if (::write(progress[1], &byte, 1) != 1) ::_exit(3);
        if (held && ::read(go[0], &byte, 1) != 1) ::_exit(3);
      };
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const std::string reply = s.speak(text, "af_bella");
        const char done = reply.rfind((out_ / "tts_").string(), 0) == 0 ? 'd' : 'e';
        ::_exit(::write(progress[1], &done, 1) == 1 ? 0 : 3);
      }
      ::close(progress[1]);
      ::close(go[0]);
      bool done = false;
      for (int i = 0; i < made; ++i) {
        ASSERT_EQ(nextByteFrom(progress[0]), 'p') << point;
        if (held) {
          ASSERT_EQ(::write(go[1], "g", 1), 1);
        }
      }
      if (held && made < kSentences) {
        ASSERT_EQ(nextByteFrom(progress[0]), 'p') << point;
      }
      ::kill(child, signal);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      for (char byte; ::read(progress[0], &byte, 1) == 1;) done = done || byte == 'd';
      ::close(progress[0]);
      ::close(go[1]);

      const std::vector<fs::path> left(fs::directory_iterator(out_.path()), fs::directory_iterator{});
      if (held && made < kSentences) {
        EXPECT_TRUE(left.empty()) << point << ": " << left.front();
      } else {
        // A stop after the end finds the whole file; any file there is whole.
        EXPECT_LE(left.size(), 1u) << point;
        if (done) {
          EXPECT_EQ(left.size(), 1u) << point;
        }
        for (const auto& file : left) {
          const std::string wav = readFile(file);
          ASSERT_GE(wav.size(), 44u) << point;
          std::uint32_t data = 0;
          std::memcpy(&data, wav.data() + 40, 4);
          EXPECT_EQ(data, wav.size() - 44) << point;
          EXPECT_GE(wav.size(), 44u + kSentences * 48000) << point;
        }
      }
      for (const auto& file : left) fs::remove(file);
    }
  }
}

// Bytes the process has allocated and not freed.
size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Before: every sentence's audio was held until the end, then joined into a second copy, so a
// long text cost twice its audio in memory.
TEST_F(SpeechTest, ALongSpeakIsWrittenAsItIsMadeInBoundedMemory) {
  constexpr int kSentences = 48;
  constexpr size_t kPieceBytes = 1 << 20;
  engine_->samples = kPieceBytes / 2;
  Speech s = speech(loadedActor());
  std::string text;
  for (int i = 0; i < kSentences; ++i) text += "Sentence number " + std::to_string(i) + " is here. ";
  const size_t baseline = heapInUse();
  size_t peak = 0;
  size_t written = 0;
  engine_->onSynthesize = [&] {
    peak = std::max(peak, heapInUse());
    // What was made before this sentence is already in the file, which has no name yet: it is
    // found among the open files, in the output folder.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = fs::read_symlink(entry.path(), error).string();
      if (!error && target.rfind(out_.path().string() + "/", 0) == 0) {
        written = std::max<size_t>(written, fs::file_size(entry.path(), error));
      }
    }
  };
  const std::string path = s.speak(text, "af_bella");
  ASSERT_EQ(path.rfind((out_ / "tts_").string(), 0), 0u) << path;
  EXPECT_LT(peak - std::min(peak, baseline), 8 * kPieceBytes);
  EXPECT_GE(written, 44 + (kSentences - 1) * kPieceBytes);
  EXPECT_GE(fs::file_size(path), 44 + kSentences * kPieceBytes + (kSentences - 1) * 230 * 48);
  EXPECT_EQ(readFile(path).substr(0, 44).substr(40), [&] {
    const std::uint32_t data = static_cast<std::uint32_t>(fs::file_size(path) - 44);
    return std::string(reinterpret_cast<const char*>(&data), 4);
  }());
}

// Before: one unpunctuated document went to the engine in one call, its whole audio at once.
TEST_F(SpeechTest, ALongSentenceGoesToTheEngineInPartsWithoutPauses) {
  Speech s = speech(loadedActor());
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "word ";
  text += "end";
  const std::string wav = readFile(s.synthesize(text, "af_bella"));
  ASSERT_GE(engine_->texts.size(), 3u);
  std::string joined;
  size_t characters = 0;
  for (const auto& part : engine_->texts) {
    EXPECT_LE(part.size(), kMaxEngineTextBytes);
    joined += (joined.empty() ? "" : " ") + part;
    characters += part.size();
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(wav.size(), 44 + 2 * characters) << "no pause inside a sentence";
}

// Before: nothing bounded one synthesis; a talkback reply of 5,000 sentences made 68 minutes.
TEST_F(SpeechTest, ASynthesisPastTheAudioLimitIsRefusedAndLeavesNothing) {
  engine_->samples = 12000;  // half a second per sentence
  Speech s = speech(loadedActor(), "kokoro", "", /*maxAudioSeconds=*/2);
  const std::string fits = s.speak("One. Two.", "af_bella");
  EXPECT_TRUE(fs::exists(fits)) << fits;
  EXPECT_EQ(s.speak("One. Two. Three. Four.", "af_bella"), "ERR: synth failed");
  engine_->samples = 3 * 24000;
  EXPECT_EQ(s.speak("Hello.", "af_bella"), "ERR: synth failed");
  EXPECT_EQ(filesWritten(), 1u);
  const std::string reply = s.talkback("Done.", "af_bella");
  EXPECT_EQ(reply, "That part is done.") << "talkback falls back to the bare summary";
}

}  // namespace
}  // namespace vornic::quillo

namespace vornic::quillo {
namespace {

using vornic::testing::FakeLanguageModel;
using vornic::testing::FixtureKokoroSpeech;
using vornic::testing::wavSeconds;

class KokoroSpeechTest : public ::testing::Test {
 protected:
  Speech speech(const std::string& engine = "kokoro", const std::string& modelURL = "http://127.0.0.1:9/api/generate") {
    return kokoro_.speech(engine, modelURL, (out_ / "tts_").string());
  }
  // Seconds spoken for a speak reply: none when it is an error.
  double speakSeconds(const std::string& reply) const {
    return reply.rfind((out_ / "tts_").string(), 0) == 0 ? wavSeconds(reply) : 0;
  }
  // Seconds spoken for a talkback reply: none when it is the summary alone.
  static double talkbackSeconds(const std::string& reply) {
    const size_t tab = reply.find('\t');
    return tab == std::string::npos ? 0 : wavSeconds(reply.substr(0, tab));
  }

  FixtureKokoroSpeech kokoro_;
  TempDir out_{"quillo-kokoro-speech"};
  LogCapture log_;
};

// Before: a sentence of marks alone counted no word, yet the engine was handed each one and its
// pause followed it: a reply of "? " repeated was spoken as 1,499 such sentences, 719 s where
// 300 words of prose take 79 s.
TEST_F(KokoroSpeechTest, ATalkbackReplyOfMarksIsSpokenAboutAsLongAsTheBoundsProse) {
  FakeLanguageModel model;
  const std::string answer = repeated("the parser keeps each line ", 4);  // long enough to be paraphrased
  for (const char* engine : {"kokoro", "chatterbox"}) {
    SCOPED_TRACE(engine);
    const Speech s = speech(engine, model.url());
    model.replyWithResponse(repeated("The quick brown fox jumps over the lazy dog. ", 200));
    const double prose = talkbackSeconds(s.talkback(answer, "af_bella"));
    ASSERT_GT(prose, 30.0);
    for (const auto& [name, reply] : vornic::testing::repliesOfMarks()) {
      model.replyWithResponse(reply);
      const double spoken = talkbackSeconds(s.talkback(answer, "af_bella"));
      EXPECT_LE(spoken, 2 * prose) << name << ": " << spoken << " s against " << prose << " s of prose";
    }
  }
}

// Before: a piece after the last sentence that the engine can say nothing of failed the whole
// synthesis ("No valid words found in text"): speak answered "ERR: synth failed" and talkback
// the summary alone.
TEST_F(KokoroSpeechTest, APieceWithNothingToSayIsLeftOutAndTheRestSpoken) {
  const Speech s = speech();
  for (const auto& [text, without] : vornic::testing::answersWithAPieceOfNothingToSay()) {
    SCOPED_TRACE(text);
    const double alone = speakSeconds(s.speak(without, "af_bella"));
    ASSERT_GT(alone, 0.0);

    // As long as the text without that piece, give or take the jitter of one pause.
    const std::string spoken = s.speak(text, "af_bella");
    EXPECT_GT(speakSeconds(spoken), 0.0) << spoken;
    EXPECT_NEAR(speakSeconds(spoken), alone, 0.081);

    const std::string reply = s.talkback(text, "af_bella");
    EXPECT_GT(talkbackSeconds(reply), 0.0) << reply;
    EXPECT_NEAR(talkbackSeconds(reply), alone, 0.081);
    EXPECT_EQ(reply.substr(reply.find('\t') + 1), text);
  }
  // Nothing after the last sentence is spoken at all: no pause at the end.
  EXPECT_EQ(readFile(s.speak("All 12 tests pass. \u2705", "af_bella")).substr(44),
            readFile(s.speak("All 12 tests pass.", "af_bella")).substr(44));
}

TEST_F(KokoroSpeechTest, ATextWithNothingToSayAtAllFailsWithTheEnginesError) {
  const Speech s = speech();
  EXPECT_EQ(s.speak("\U0001F389", "af_bella"), "ERR: synth failed");
  // Cut into parts for the engine, none of which it can say anything of.
  const std::string emoji = repeated("\U0001F389 ", 1000);
  try {
    s.synthesize(emoji, "af_bella");
    ADD_FAILURE() << "spoken";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Processing failed: No valid words found in text");
  }
  EXPECT_EQ(s.talkback("\U0001F389 \u2705 -- \U0001F389 \u2705", "af_bella"), "\U0001F389 \u2705 -- \U0001F389 \u2705");
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator{}), 0);
}

// Before: a run of more than kMaxEngineTextBytes continuation bytes made the cut walk back to
// the start of the part, and empty parts were appended without end.
TEST(PartsForEngineTest, EveryCutAdvancesWhateverTheBytes) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string long_word(kMaxEngineTextBytes + 1, 'a');
  for (const Case& c : {Case{"continuation bytes", std::string(5000, '\x80')},
                        Case{"a lead byte, then continuation bytes", "\xE2" + std::string(4500, '\x80')},
                        Case{"one endless word", long_word + long_word},
                        Case{"an endless word of two-byte characters", [] {
                               std::string text;
                               for (int i = 0; i < 1500; ++i) text += "\u00e9";
                               return text;
                             }()}}) {
    const std::vector<std::string> parts = partsForEngine(c.text);
    std::string joined;
    for (const auto& part : parts) {
      EXPECT_FALSE(part.empty()) << c.name;
      EXPECT_LE(part.size(), kMaxEngineTextBytes) << c.name;
      joined += part;
    }
    EXPECT_EQ(joined, c.text) << c.name;
  }
  // Whole characters stay whole.
  for (const auto& part : partsForEngine(std::string(1001, 'x') + [] {
         std::string text;
         for (int i = 0; i < 1500; ++i) text += "\u00e9";
         return text;
       }())) {
    EXPECT_NE(static_cast<unsigned char>(part.front()) & 0xC0, 0x80u);
  }
}

}  // namespace
}  // namespace vornic::quillo
