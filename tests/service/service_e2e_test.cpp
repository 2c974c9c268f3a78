// The service as its users meet it: the real executable, its fixed socket and log in /tmp, a
// fake language model on 127.0.0.1:11434 and fixture recogniser models in a private cache.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "tests/service/dictation_fixture.h"
#include "tests/service/fake_language_model.h"
#include "tests/service/fake_speech_server.h"
#include "tests/service/service_process.h"
#include "tests/service/socket_client.h"
#include "tests/service/task_limit.h"
#include "tests/audio/wav_bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_kokoro.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "vornic/hub/repo.h"

namespace vornic::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSock = "/tmp/quillo_ondrel.sock";
constexpr const char* kLog = "/tmp/quillo_ondrel.log";
constexpr int kLanguageModelPort = 11434;
constexpr int kSpeechServerPort = 7175;
constexpr const char* kSwitchFile = "/tmp/quillo_cc_enabled";
constexpr const char* kHandOffFile = "/tmp/quillo_cc_speak.json";
constexpr const char* kKokoroRepository = "Tessaro/kokoro-82m-coreml";
// Words the fixture voice can say.
constexpr const char* kTwoSentences = "Hello world. We speak clearly today.";
constexpr uid_t kNobody = 65534;

// Texts long enough (more than 3 words, more than 19 characters) to reach the language model.
constexpr const char* kLongWords = "so um i think we should ship it today";
constexpr const char* kLongRaw = "so um i think we should ship it today";

using Clock = std::chrono::steady_clock;

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + generous(timeout);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

mode_t modeOf(const char* path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path, &st), 0) << path;
  return st.st_mode;
}

void clearFixedPaths() {
  std::error_code ec;
  fs::remove(kSock, ec);
  fs::remove(kLog, ec);
  fs::remove(kSwitchFile, ec);
  fs::remove(kHandOffFile, ec);
}

std::uint32_t u32At(const std::string& bytes, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A reply that should be the path of a new speech file: checks its name and mode, returns its bytes.
std::string speechFile(const std::string& path) {
  EXPECT_EQ(path.rfind("/tmp/quillo_tts_", 0), 0u) << path;
  EXPECT_EQ(path.size(), std::string("/tmp/quillo_tts_").size() + 36 + 4) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".wav");
  const std::string id = path.substr(16, 36);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << "upper-case identifier expected: " << id;
  if (!fs::is_regular_file(path)) return {};
  EXPECT_EQ(modeOf(path.c_str()) & 07777, 0600u);
  std::string bytes = readFile(path);
  fs::remove(path);
  return bytes;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearFixedPaths();
    modelsRoot_ = home_ / "data" / "Vornic" / "Models";
  }
  void TearDown() override {
    service_.reset();
    clearFixedPaths();
  }

  // Places the fixture models where the service looks for them.
  void placeModels() { writeDictationModels(modelsRoot_ / Repo(Repo::parakeet).folderName()); }
  void placeVoice() { writeFixtureKokoroFolder(home_ / ".cache" / "vornic" / "Models" / "kokoro"); }

  ServiceProcess& startSpeaking(std::map<std::string, std::string> extra = {}) {
    ServiceProcess& s = startServing(std::move(extra));
    EXPECT_TRUE(s.waitForOutput("] Kokoro ready in ")) << s.output();
    return s;
  }

  std::string speak(const std::string& text) { return roundTrip(kSock, json{{"op", "speak"}, {"text", text}}.dump()); }
  std::string talkback(const std::string& text) {
    return roundTrip(kSock, json{{"op", "talkback"}, {"text", text}}.dump());
  }

  std::map<std::string, std::string> baseEnvironment() const {
    return {{"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"PATH", "/usr/bin:/bin"},
            {"CI", "true"},
            // Nothing is ever fetched from outside: an unused local port stands in for the hub.
            {"REGISTRY_URL", "http://127.0.0.1:9"}};
  }

  ServiceProcess& start(std::map<std::string, std::string> extra = {}, const ServiceProcess::Options& options = {}) {
    auto env = baseEnvironment();
    for (auto& [k, v] : extra) env[k] = v;
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(QUILLO_ONDREL_BINARY, env, home_ / "stderr.txt", options);
    return *service_;
  }

  ServiceProcess& startServing(std::map<std::string, std::string> extra = {},
                               const ServiceProcess::Options& options = {}) {
    ServiceProcess& s = start(std::move(extra), options);
    EXPECT_TRUE(s.waitForOutput(std::string("listening on ") + kSock)) << s.output();
    return s;
  }

  std::string wav(const std::string& name, const std::string& sentence) {
    fs::path p = home_ / (name + ".wav");
    writeDictationWav(p, sentence);
    return p.string();
  }

  std::string dictate(const std::string& path, const std::string& prior = "") {
    return roundTrip(kSock, json{{"op", "transcribe"}, {"wav", path}, {"prior", prior}}.dump());
  }

  static std::string logText() { return readFile(kLog); }

  TempDir home_{"quillo-e2e"};
  fs::path modelsRoot_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ServiceTest, StartsOverAStaleSocketWithPrivateFilesAndLogsItsStartUp) {
  placeModels();
  // Left behind by a killed run: a socket file nobody listens on, and a wide-open old log.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kSock);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  writeFile(kLog, "old run\n");
  ::chmod(kLog, 0666);

  ServiceProcess& s = startServing();
  EXPECT_TRUE(S_ISSOCK(modeOf(kSock)));
  EXPECT_EQ(modeOf(kSock) & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(modeOf(kLog)));
  EXPECT_EQ(modeOf(kLog) & 07777, 0600u);

  const std::string log = logText();
  EXPECT_EQ(log.find("old run"), std::string::npos);
  size_t at = 0;
  for (const char* line : {"] === quillo-ondrel boot ===\n", "] loading Vornic Parakeet models...\n", "] models ready in ",
                           "] AsrManager ready\n", "] listening on /tmp/quillo_ondrel.sock\n"}) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_NE(s.output().find("] === quillo-ondrel boot ===\n"), std::string::npos);
  EXPECT_EQ(log.rfind("[", 0), 0u);
  EXPECT_EQ(log[26], ']') << "[yyyy-mm-dd hh:mm:ss +0000] expected: " << log.substr(0, 40);
  EXPECT_EQ(log.substr(21, 6), "+0000]");

  EXPECT_EQ(dictate(wav("short", "send it over")), "Send it over.");
}

TEST_F(ServiceTest, DownloadsTheModelsFromTheHubWhenNoneAreCached) {
  TempDir repo("quillo-repo");
  writeDictationModels(repo.path());
  FakeHub hub;
  hub.addRepository("Tessaro/parakeet-tdt-0.6b-v3-coreml", repo.path());
  startServing({{"REGISTRY_URL", hub.baseURL()}});
  EXPECT_GT(hub.fileRequestCount(), 0u);
  EXPECT_TRUE(fs::exists(modelsRoot_ / Repo(Repo::parakeet).folderName() / "parakeet_vocab.json"));
  EXPECT_EQ(dictate(wav("short", "send it over")), "Send it over.");
}

// Before: a first start cut while the vocabulary came (it is fetched after the model folders)
// left a cache that every later start failed on, with the network back or not.
TEST_F(ServiceTest, AStartCutWhileTheVocabularyComesIsRepairedByTheNext) {
  TempDir repo("quillo-repo");
  writeDictationModels(repo.path());
  FakeHub hub;
  const std::string remote = "Tessaro/parakeet-tdt-0.6b-v3-coreml";
  hub.addRepository(remote, repo.path());
  hub.injectFault(FakeHub::filePath(remote, "parakeet_vocab.json"), FakeHub::Fault::truncatedBody());
  ServiceProcess& cut = start({{"REGISTRY_URL", hub.baseURL()}});
  EXPECT_EQ(cut.waitForExit(std::chrono::seconds(120)), 2) << cut.output();

  hub.clearFaults();
  hub.clearRequests();
  startServing({{"REGISTRY_URL", hub.baseURL()}});
  EXPECT_EQ(hub.fileRequestCount(), 1u) << "only the vocabulary is fetched again";
  EXPECT_EQ(dictate(wav("short", "send it over")), "Send it over.");
  EXPECT_EQ(hiddenEntries(modelsRoot_), std::vector<std::string>{});
}

TEST_F(ServiceTest, ExitsWithTwoWhenNoModelsCanBeHad) {
  ServiceProcess& s = start();  // empty cache, hub unreachable
  EXPECT_EQ(s.waitForExit(std::chrono::seconds(120)), 2) << s.output();
  EXPECT_NE(logText().find("] FATAL model load: "), std::string::npos) << logText();
  EXPECT_FALSE(fs::exists(kSock));
}

TEST_F(ServiceTest, ExitsWithFourWhenTheSocketPathCannotBeBound) {
  placeModels();
  // A folder is never removed, so the bind fails.
  fs::create_directory(kSock);
  ServiceProcess& s = start();
  EXPECT_EQ(s.waitForExit(), 4) << s.output();
  EXPECT_NE(logText().find("] bind errno=98\n"), std::string::npos) << logText();
  fs::remove(kSock);
}

TEST_F(ServiceTest, LeavesAnotherUsersSocketPathAloneAndExitsWithFour) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create another user's file";
  placeModels();
  writeFile(kSock, "theirs");
  ASSERT_EQ(::chown(kSock, kNobody, kNobody), 0);
  ServiceProcess& s = start();
  EXPECT_EQ(s.waitForExit(), 4) << s.output();
  EXPECT_EQ(readFile(kSock), "theirs");
}

TEST_F(ServiceTest, AnswersEveryRequestForm) {
  placeModels();
  FakeLanguageModel model(kLanguageModelPort);
  startServing({{"QUILLO_VOICE", "am_adam"}});
  const std::string shortWav = wav("short", "send it over");

  EXPECT_EQ(roundTrip(kSock, shortWav + "\n"), "Send it over.");
  EXPECT_EQ(roundTrip(kSock, json{{"wav", shortWav}}.dump()), "Send it over.");
  EXPECT_EQ(roundTrip(kSock, json{{"op", 7}, {"wav", shortWav}}.dump()), "Send it over.");
  EXPECT_EQ(roundTrip(kSock, json{{"op", "Speak"}, {"wav", shortWav}, {"text", "Hi"}}.dump()), "Send it over.");
  EXPECT_EQ(dictate(shortWav, "h\u00e9llo"), "Send it over.");
  EXPECT_NE(logText().find("ms prior_len=5: Send it over.\n"), std::string::npos);

  // No voice can be had here (none cached, no hub): speak says so; talkback has no audio to add.
  EXPECT_TRUE(service_->waitForOutput("] Kokoro FAILED in ")) << service_->output();
  EXPECT_NE(logText().find("] Kokoro init err: "), std::string::npos);
  EXPECT_EQ(roundTrip(kSock, json{{"op", "speak"}, {"text", "Hello."}}.dump()), "ERR: tts not ready");
  EXPECT_EQ(roundTrip(kSock, json{{"op", "talkback"}, {"text", "Done."}}.dump()), "That part is done.");

  // No such file, "{" that is not JSON, a missing "wav", and less than a second of audio: all
  // end in an empty reply.
  EXPECT_EQ(roundTrip(kSock, "/nowhere/missing.wav"), "");
  EXPECT_EQ(roundTrip(kSock, "{" + shortWav), "");
  EXPECT_EQ(roundTrip(kSock, json{{"op", "transcribe"}}.dump()), "");
  fs::path notAudio = home_ / "truncated.wav";
  writeFile(notAudio, "RIFF");
  EXPECT_EQ(dictate(notAudio.string()), "");
  fs::path tooShort = home_ / "tiny.wav";
  writeDictationWav(tooShort, "send", 0.5);
  EXPECT_EQ(dictate(tooShort.string()), "");
  EXPECT_NE(logText().find("] STT error: "), std::string::npos);
  EXPECT_TRUE(model.requestBodies().empty());

  // Connected and gone without a word: closed without a reply, nothing logged as a request.
  int fd = connectUnix(kSock);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);
}

TEST_F(ServiceTest, CleansLongDictationAndFallsBackOnEveryModelFailure) {
  placeModels();
  auto model = std::make_unique<FakeLanguageModel>(kLanguageModelPort);
  startServing({{"QUILLO_CLEANUP_MODEL", "tiny-model"}});
  const std::string longWav = wav("long", kLongWords);

  model->replyWithResponse("Cleaned: We should ship it today.");
  EXPECT_EQ(dictate(longWav), "We should ship it today.");
  ASSERT_EQ(model->requestBodies().size(), 1u);
  json body = json::parse(model->requestBodies()[0]);
  EXPECT_EQ(body["model"], "tiny-model");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["keep_alive"], -1);
  EXPECT_DOUBLE_EQ(body["options"]["num_ctx"].get<double>(), 1024);
  const std::string prompt = body["prompt"];
  EXPECT_NE(prompt.find("\nRaw:\n" + std::string(kLongRaw) + "\n\nCleaned:"), std::string::npos);
  EXPECT_EQ(model->requestContentTypes()[0], "application/json");

  struct Fallback {
    std::string body;
    int status;
  };
  for (const Fallback& f : std::vector<Fallback>{{"<html>busy</html>", 200},
                                                  {R"({"error":"model not found"})", 404},
                                                  {R"({"response":""})", 200},
                                                  {R"({"response":42})", 200}}) {
    model->setReplyBody(f.body, f.status);
    EXPECT_EQ(dictate(longWav), kLongRaw) << f.body;
  }
  model->setReplyBody(R"({"response":"An error status, still a reply."})", 500);
  EXPECT_EQ(dictate(longWav), "An error status, still a reply.");

  // Gated: never sent.
  const size_t sent = model->requestBodies().size();
  EXPECT_EQ(dictate(wav("four", "ok thanks so much")), "Ok thanks so much.");
  EXPECT_NE(logText().find("] cleanup gated (short): Ok thanks so much.\n"), std::string::npos);
  EXPECT_EQ(model->requestBodies().size(), sent);

  // The model stops answering altogether.
  model.reset();
  EXPECT_EQ(dictate(longWav), kLongRaw);
  EXPECT_NE(logText().find("] cleanup err: "), std::string::npos);
}

TEST_F(ServiceTest, KeepsTheSubmitWordButNotWordsThatEndInIt) {
  placeModels();
  FakeLanguageModel model(kLanguageModelPort);
  startServing();

  model.replyWithResponse("Please send the email to Anna.");
  EXPECT_EQ(dictate(wav("a", "please send the email to anna over")), "Please send the email to Anna over.");
  EXPECT_NE(logText().find("] over-guard: cleaner dropped 'over', re-appended\n"), std::string::npos);

  model.replyWithResponse("Please send the email to Anna over!");
  EXPECT_EQ(dictate(wav("b", "please send the email to anna over .")), "Please send the email to Anna over!");

  // Before: a raw text ending in "moreover" counted as the submit word and got " over." added.
  EXPECT_EQ(dictate(wav("c", "moreover")), "Moreover.");
  model.replyWithResponse("There is some cake leftover.");
  EXPECT_EQ(dictate(wav("d", "there is some cake leftover")), "There is some cake leftover.");
  model.replyWithResponse("I woke up with a hangover.");
  EXPECT_EQ(dictate(wav("e", "i woke up with a hangover")), "I woke up with a hangover.");
}

TEST_F(ServiceTest, CleanupSwitchedOffReturnsTheRawText) {
  placeModels();
  FakeLanguageModel model(kLanguageModelPort);
  startServing({{"QUILLO_CLEANUP", "0"}});
  EXPECT_EQ(dictate(wav("long", kLongWords)), kLongRaw);
  EXPECT_EQ(dictate(wav("short", "send it over")), "send it over");
  EXPECT_TRUE(model.requestBodies().empty());
  EXPECT_EQ(logText().find("cleanup gated"), std::string::npos);
}

// Before: an endless reply body was buffered without limit (2.3 GB) and a slow one ran past the
// 20 s limit.
TEST_F(ServiceTest, ALanguageModelThatIsSilentSlowOrEndlessGivesTheRawTextWithinTwentySeconds) {
  placeModels();
  FakeLanguageModel model(kLanguageModelPort);
  ServiceProcess& s = startServing();
  const std::string longWav = wav("long", kLongWords);
  const long before = s.peakResidentKiB();

  // One request gets a body that never ends, a byte at a time; the other no answer at all (not
  // before long after the limit, however slow the build and machine).
  const auto answered = std::chrono::seconds(20) + generous(std::chrono::seconds(10));
  model.setDelay(2 * answered);
  model.trickleNextReply();
  std::vector<std::thread> clients;
  std::string replies[2];
  Clock::duration waited[2];
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      const auto start = Clock::now();
      replies[i] = dictate(longWav);
      waited[i] = Clock::now() - start;
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i], kLongRaw);
    EXPECT_GE(waited[i], std::chrono::seconds(19));
    EXPECT_LT(waited[i], answered);
  }

  model.setDelay(std::chrono::milliseconds(0));
  model.streamEndlessBody();
  const auto start = Clock::now();
  EXPECT_EQ(dictate(longWav), kLongRaw);
  EXPECT_LT(Clock::now() - start, generous(std::chrono::seconds(19)));
  EXPECT_NE(logText().find("] cleanup err: The response body is larger than 1048576 bytes.\n"), std::string::npos)
      << logText();
  EXPECT_LT(s.peakResidentKiB() - before, 64 * 1024) << "KiB";
}

// Before: a 307 re-posted the dictated text to wherever Location pointed, and a 302 became a GET
// whose body was taken as the clean-up.
TEST_F(ServiceTest, ARedirectFromTheLanguageModelIsNotFollowed) {
  placeModels();
  FakeLanguageModel model(kLanguageModelPort);
  FakeLanguageModel elsewhere;
  elsewhere.replyWithResponse("Taken from elsewhere.");
  startServing();
  const std::string longWav = wav("long", kLongWords);
  for (int status : {307, 302}) {
    model.redirectTo(status, elsewhere.url());
    EXPECT_EQ(dictate(longWav), kLongRaw) << status;
    EXPECT_NE(logText().find("] cleanup err: the language model answered with a redirect (HTTP " +
                             std::to_string(status) + "), not followed\n"),
              std::string::npos)
        << logText();
  }
  EXPECT_EQ(model.requestBodies().size(), 2u);
  EXPECT_TRUE(elsewhere.requestBodies().empty());
}

// Before: a header claiming 1 Hz turned a 150 KB file into 614 million samples (5.5 GB), and a
// FIFO nobody writes blocked its handler in open() for ever.
TEST_F(ServiceTest, AudioThatAsksTooMuchOrIsNoFileIsRefusedAtOnce) {
  placeModels();
  ServiceProcess& s = startServing();
  const std::string payload = pcm16Frames(75000, 100);
  const fs::path oneHertz = home_ / "one_hertz.wav";
  writeFile(oneHertz, pcm16Wav(1, 1, static_cast<std::uint32_t>(payload.size()), payload));
  const fs::path fourKilohertz = home_ / "four_kilohertz.wav";
  writeFile(fourKilohertz, pcm16Wav(1, 4000, static_cast<std::uint32_t>(payload.size()), payload));
  const fs::path fifo = home_ / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const long before = s.peakResidentKiB();

  for (const fs::path& path : {oneHertz, fourKilohertz, fifo}) {
    const auto start = Clock::now();
    EXPECT_EQ(dictate(path.string()), "") << path;
    EXPECT_LT(Clock::now() - start, generous(std::chrono::seconds(10))) << path;
  }
  EXPECT_LT(s.peakResidentKiB() - before, 32 * 1024) << "KiB";
  const std::string log = logText();
  // No audio file has a rate of 1 Hz; 4 kHz is audio, too coarse for dictation.
  EXPECT_NE(log.find("': invalid header (1 channels, 1 Hz): the sample rate lies outside 1000 to 1000000 Hz\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] STT error: The operation couldn't be completed. (quillo error 3: audio sample rate of 4000 Hz "
                     "is below the minimum of 8000 Hz)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("not a regular file\n"), std::string::npos) << log;
  EXPECT_EQ(dictate(wav("short", "send it over")), "Send it over.");
}

// Before: about 1,020 connections that never sent a byte used up the 1,024 descriptors and a
// valid dictation waited behind them.
TEST_F(ServiceTest, ManySilentConnectionsDoNotStopADictation) {
  placeModels();
  constexpr int kSilent = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2 * kSilent) GTEST_SKIP() << "this test needs room for " << kSilent << " connections";
  const rlim_t ownSoft = own.rlim_cur;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string shortWav = wav("short", "send it over");

  // A hard limit of 1,024 leaves the service nothing to raise: idle connections are closed. A
  // higher one is taken at start.
  struct Case {
    rlim_t hard;
    bool closesIdle;
  };
  for (const Case& c : {Case{1024, true}, Case{4096, false}}) {
    service_.reset();
    clearFixedPaths();
    ServiceProcess::Options options;
    options.limits = {{RLIMIT_NOFILE, rlimit{1024, c.hard}}};
    startServing({}, options);
    EXPECT_NE(logText().find(" descriptors=" + std::to_string(c.hard) + "\n"), std::string::npos) << logText();
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
      const int fd = connectUnix(kSock);
      ASSERT_GE(fd, 0) << i;
      silent.push_back(fd);
    }
    EXPECT_EQ(dictate(shortWav), "Send it over.") << c.hard;
    for (int fd : silent) ::close(fd);
    EXPECT_EQ(logText().find("] closed the connection idle longest (") != std::string::npos, c.closesIdle) << c.hard;
    EXPECT_TRUE(service_->running());
  }
  own.rlim_cur = ownSoft;
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// Before: a thread that could not be started threw std::system_error out of the accept loop and
// the service aborted (status 134) at a task limit.
TEST_F(ServiceTest, AConnectionWithoutAThreadIsRefusedWhileADictationIsAnswered) {
  placeModels();
  FakeLanguageModel model(kLanguageModelPort);
  model.replyWithResponse("We should ship it today.");
  ServiceProcess::Options options;
  options.privateUserNamespace = TaskLimit::needsPrivateUserNamespace();
  ServiceProcess& s = start({}, options);
  if (s.waitForExit(std::chrono::milliseconds(300)) == ServiceProcess::kNoNamespaceStatus) {
    GTEST_SKIP() << "no user namespaces here: a task limit would count every process of this user";
  }
  ASSERT_TRUE(s.waitForOutput(std::string("listening on ") + kSock)) << s.output();
  std::string whyNot;
  auto taskLimit = TaskLimit::attach(s.pid(), whyNot);
  if (!taskLimit) GTEST_SKIP() << whyNot;
  const std::string longWav = wav("long", kLongWords);
  const std::string shortWav = wav("short", "send it over");
  // Warm up, so that the recogniser's workers and the language-model client exist already.
  ASSERT_EQ(dictate(longWav), "We should ship it today.");
  ASSERT_EQ(dictate(shortWav), "Send it over.");

  // One thread to spare, once the threads of finished requests are gone.
  long threads = -1;
  ASSERT_TRUE(waitUntil([&] {
    const long now = s.threadCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool steady = now == s.threadCount();
    threads = now;
    return steady;
  }));
  ASSERT_TRUE(taskLimit->allow(threads + 1));

  // A dictation takes the spare thread and waits on the language model ...
  model.setDelay(std::chrono::seconds(60));
  std::string held;
  std::thread first([&] { held = dictate(longWav); });
  ASSERT_TRUE(waitUntil([&] { return model.requestBodies().size() == 2; }));
  // ... so the next connection finds none: closed without a reply, and the service goes on.
  EXPECT_EQ(roundTrip(kSock, shortWav), "");
  EXPECT_NE(logText().find("] connection refused: no thread to serve it ("), std::string::npos) << logText();
  model.release();
  first.join();
  EXPECT_EQ(held, "We should ship it today.");

  // The spare thread is free again (an ending thread may count for a moment longer).
  std::string later;
  for (int i = 0; i < 50 && later.empty(); ++i) {
    later = dictate(shortWav);
    if (later.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(later, "Send it over.");
  EXPECT_TRUE(s.running());
}

TEST_F(ServiceTest, ReadsRequestsUpToTheLimitAndSurvivesClientsThatLeave) {
  placeModels();
  FakeLanguageModel model(kLanguageModelPort);
  startServing();
  const std::string shortWav = wav("short", "send it over");

  // Exactly 262,144 bytes: read whole and parsed.
  json request{{"wav", shortWav}, {"prior", ""}};
  const size_t overhead = request.dump().size();
  request["prior"] = std::string(262144 - overhead, 'p');
  ASSERT_EQ(request.dump().size(), 262144u);
  EXPECT_EQ(roundTrip(kSock, request.dump()), "Send it over.");

  // Far beyond the limit: cut, so the JSON no longer parses and is dictated as a path.
  {
    json big{{"wav", shortWav}, {"prior", std::string(2'000'000, 'p')}};
    int fd = connectUnix(kSock);
    ASSERT_GE(fd, 0);
    std::thread writer([fd, bytes = big.dump()] {
      writeAll(fd, bytes);  // fails once the service stops reading and closes
      ::shutdown(fd, SHUT_WR);
    });
    EXPECT_EQ(readToEnd(fd), "");
    writer.join();
    ::close(fd);
  }

  // A client that sends and leaves at once: the service answers into nothing and lives on.
  for (int i = 0; i < 3; ++i) {
    int fd = connectUnix(kSock);
    ASSERT_GE(fd, 0);
    writeAll(fd, shortWav);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  EXPECT_EQ(roundTrip(kSock, shortWav), "Send it over.");
  EXPECT_TRUE(service_->running());
}

TEST_F(ServiceTest, RefusesPeersOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  placeModels();
  startServing();
  const std::string shortWav = wav("short", "send it over");
  // Widened by hand: the peer check must refuse all the same.
  ::chmod(kSock, 0666);
  ::chmod(home_.path().c_str(), 0755);
  ::chmod(shortWav.c_str(), 0644);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int fd = connectUnix(kSock);
    if (fd < 0) ::_exit(11);
    writeAll(fd, shortWav);
    ::shutdown(fd, SHUT_WR);
    ::_exit(readToEnd(fd).empty() ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(logText().find("] refused peer uid=65534\n"), std::string::npos) << logText();
  EXPECT_EQ(logText().find("stt="), std::string::npos);
  EXPECT_EQ(roundTrip(kSock, shortWav), "Send it over.");
}


TEST_F(ServiceTest, SpeechWaitsForTheVoiceWhileDictationIsServed) {
  placeModels();
  TempDir repo("quillo-kokoro-repo");
  writeFixtureKokoroFolder(repo.path());
  FakeHub hub;
  hub.addRepository(kKokoroRepository, repo.path());
  // The voice's download is held until the test lets it go.
  hub.injectFault(FakeHub::listingPath(kKokoroRepository, ""), FakeHub::Fault::held());
  FakeSpeechServer server(kSpeechServerPort);
  server.reply(200, pcm16WavOf(2400, 5));
  ServiceProcess& s = startServing({{"REGISTRY_URL", hub.baseURL()}, {"QUILLO_TTS", "chatterbox"}});
  ASSERT_TRUE(waitUntil([&] { return hub.heldCount() > 0; })) << s.output();

  // Even with the outside server up, speech waits for the voice; nothing is sent to it.
  EXPECT_EQ(speak(kTwoSentences), "ERR: tts not ready");
  EXPECT_EQ(talkback("Done."), "That part is done.");
  EXPECT_TRUE(server.requestBodies().empty());
  EXPECT_EQ(dictate(wav("short", "send it over")), "Send it over.");

  hub.releaseHeld();
  ASSERT_TRUE(s.waitForOutput("] Kokoro ready in ")) << s.output();
  EXPECT_EQ(speechFile(speak(kTwoSentences)), pcm16WavOf(2400, 5));
}

TEST_F(ServiceTest, SpeaksSentencesJoinedWithPausesAndTalksBack) {
  placeModels();
  placeVoice();
  FakeLanguageModel model(kLanguageModelPort);
  startSpeaking();

  const std::string first = speechFile(speak("Hello world."));
  const std::string second = speechFile(speak("We speak clearly today."));
  ASSERT_GT(first.size(), 44u);
  ASSERT_GT(second.size(), 44u);
  EXPECT_NE(logText().find(" (single)\n"), std::string::npos) << logText();

  // Two sentences: both pieces' audio with 230 to 310 ms of silence between them.
  const std::string joined = speechFile(speak(kTwoSentences));
  ASSERT_GT(joined.size(), 44u) << logText();
  EXPECT_EQ(joined.substr(0, 4), "RIFF");
  EXPECT_EQ(u32At(joined, 24), 24000u);
  EXPECT_EQ(u32At(joined, 40), joined.size() - 44);
  const size_t silence = (joined.size() - 44) - (first.size() - 44) - (second.size() - 44);
  EXPECT_GE(silence, 230u * 48);
  EXPECT_LE(silence, 310u * 48);
  EXPECT_EQ(joined.substr(first.size(), silence), std::string(silence, '\0'));
  EXPECT_NE(logText().find(" (2 chunks)\n"), std::string::npos);

  // Words the voice cannot say fail the synthesis, not the service.
  EXPECT_EQ(speak(""), "ERR: synth failed");

  // Talkback: 14 words stay as they are without the language model; 15 go to it.
  std::string fourteen = "hello world";
  for (int i = 0; i < 12; ++i) fourteen += " world";
  std::string reply = talkback(fourteen);
  ASSERT_NE(reply.find('\t'), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.find('\t') + 1), fourteen);
  EXPECT_GT(speechFile(reply.substr(0, reply.find('\t'))).size(), 44u);
  EXPECT_TRUE(model.requestBodies().empty());

  model.replyWithResponse("We speak clearly today and then rest.");
  reply = talkback(fourteen + " world");
  ASSERT_EQ(model.requestBodies().size(), 1u);
  EXPECT_EQ(json::parse(model.requestBodies()[0])["options"]["num_ctx"], 4096);
  ASSERT_NE(reply.find('\t'), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.find('\t') + 1), "We speak clearly today and then rest.");
  EXPECT_GT(speechFile(reply.substr(0, reply.find('\t'))).size(), 44u);
  EXPECT_NE(logText().find("] talkback summary: We speak clearly today and then rest.\n"), std::string::npos);
}

TEST_F(ServiceTest, TheSpeechServerIsAskedFirstAndKokoroSpeaksWhenItFails) {
  placeModels();
  placeVoice();
  auto server = std::make_unique<FakeSpeechServer>(kSpeechServerPort);
  startSpeaking({{"QUILLO_TTS", "chatterbox"}});

  const std::string served = pcm16WavOf(4800, 9);
  server->reply(200, served);
  EXPECT_EQ(speechFile(speak("Wait 5ms & then rest.")), served);
  ASSERT_EQ(server->requestBodies().size(), 1u);
  EXPECT_EQ(json::parse(server->requestBodies()[0]),
            json({{"text", "Wait 5 milliseconds and then rest."}, {"exaggeration", 0.5}, {"cfg_scale", 0.7}}));
  EXPECT_NE(logText().find("] tts-chatterbox "), std::string::npos);

  // A slow server holds only its own request: a dictation is answered meanwhile.
  server->hold();
  std::string slowReply;
  std::thread slow([&] { slowReply = speak("Hello world."); });
  ASSERT_TRUE(waitUntil([&] { return server->waiting() == 1; }));
  EXPECT_EQ(dictate(wav("short", "send it over")), "Send it over.");
  server->release();
  slow.join();
  EXPECT_EQ(speechFile(slowReply), served);

  struct Failure {
    int status;
    std::string body;
    std::string logged;
  };
  for (const Failure& f : {Failure{500, served, "chatterbox HTTP error"},
                           Failure{200, "{\"error\":\"busy\"}", "chatterbox reply is not a WAV file"}}) {
    server->reply(f.status, f.body);
    const std::string spoken = speechFile(speak("Hello world."));
    EXPECT_GT(spoken.size(), 44u);
    EXPECT_NE(spoken, served);
    EXPECT_NE(logText().find("] chatterbox failed, falling back to kokoro: " + f.logged + "\n"), std::string::npos)
        << logText();
  }
  server.reset();
  EXPECT_GT(speechFile(speak("Hello world.")).size(), 44u);
  EXPECT_NE(logText().find("] chatterbox failed, falling back to kokoro: Could not connect"), std::string::npos)
      << logText();
}

std::string finishedAnswerLine(const std::string& text) {
  return json{{"type", "assistant"},
              {"message",
               {{"stop_reason", "end_turn"},
                {"content", json::array({{{"type", "text"}, {"text", text}}, {{"type", "tool_use"}, {"id", "x"}}})}}}}
             .dump() +
         "\n";
}

void appendTo(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << bytes;
}

TEST_F(ServiceTest, TheWatcherSpeaksASummaryOfEachAnswerFinishedAfterStartUp) {
  placeModels();
  placeVoice();
  FakeLanguageModel model(kLanguageModelPort);
  model.replyWithResponse("We speak clearly today and then rest.");
  const fs::path projects = home_ / ".claude" / "projects";
  fs::create_directories(projects / "one" / "deep");
  const fs::path transcript = projects / "one" / "deep" / "session.jsonl";
  const std::string longAnswer =
      "I have changed the parser so that it now keeps every line it reads and the tests pass again";
  writeFile(transcript, finishedAnswerLine("Said before the service started, never spoken at all here."));
  writeFile(projects / "notes.txt", "not a transcript");

  ServiceProcess& s = startSpeaking({{"QUILLO_CC_WATCH", "1"}});
  ASSERT_TRUE(s.waitForOutput("] cc-watch armed on 1 transcript files\n")) << s.output();

  // A line written in two pieces is read whole, once. The pause lets a poll or more see the
  // first half; the outcome must be the same whether one ran or not.
  const std::string line = finishedAnswerLine(longAnswer);
  appendTo(transcript, line.substr(0, 40));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  appendTo(transcript, line.substr(40));

  ASSERT_TRUE(waitUntil([] { return fs::exists(kHandOffFile); })) << s.output();
  EXPECT_TRUE(S_ISREG(modeOf(kHandOffFile)));
  EXPECT_EQ(modeOf(kHandOffFile) & 07777, 0600u);
  const json handOff = json::parse(readFile(kHandOffFile));
  EXPECT_EQ(handOff["text"], "We speak clearly today and then rest.");
  EXPECT_TRUE(handOff["ts"].is_number_float());
  EXPECT_GT(speechFile(handOff["wav"].get<std::string>()).size(), 44u);

  const std::string log = logText();
  EXPECT_NE(log.find("] cc-watch end_turn len=" + std::to_string(longAnswer.size()) + " file=session.jsonl\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] cc-watch summary: We speak clearly today and then rest.\n"), std::string::npos) << log;
  ASSERT_EQ(model.requestBodies().size(), 1u);
  EXPECT_NE(model.requestBodies()[0].find("the tests pass again"), std::string::npos);
  EXPECT_EQ(model.requestBodies()[0].find("never spoken"), std::string::npos);
}

TEST_F(ServiceTest, WithoutTheWatchSwitchNoTranscriptIsFollowed) {
  placeModels();
  fs::create_directories(home_ / ".claude" / "projects");
  ServiceProcess& s = startServing({{"QUILLO_CC_WATCH", "true"}});
  EXPECT_EQ(dictate(wav("short", "send it over")), "Send it over.");
  EXPECT_EQ(s.output().find("cc-watch"), std::string::npos);
}

}  // namespace
}  // namespace vornic::testing
