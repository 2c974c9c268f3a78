// Kokoro synthesis across process boundaries: a forked child, a process that ends while chunks
// run, and what a synthesis leaves of the process's own settings.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/exit_while_working.h"
#include "tests/support/fake_hub.h"
#include "tests/support/fixture_g2p.h"
#include "tests/support/guarded_child.h"
#include "tests/support/temp_dir.h"
#include "tests/tts/kokoro/kokoro_test_support.h"
#include "vornic/hub/repo.h"
#include "vornic/tts/kokoro/kokoro_model_cache.h"
#include "vornic/tts/kokoro/kokoro_tts_manager.h"

extern char** environ;

namespace vornic {
namespace {

namespace fs = std::filesystem;

// The child's wait status, or nothing when it is still running after `limit` (it is killed).
std::optional<int> waitFor(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + testing::generous(limit);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) return status;
    if (got < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return std::nullopt;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Before, synthesizeToFile set the process umask to 0 for a moment: a file another thread
// created in that moment was open to every local user.
TEST(KokoroProcessTest, FilesOtherThreadsCreateDuringSynthesizeToFileKeepTheUmask) {
  testing::KokoroHome home;
  testing::TempDir out;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The umask belongs to the whole process: it is changed only in a child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string report;
    // A new thread: this one's OpenMP team, if it ran models before the fork, is gone.
    std::thread([&] {
      try {
        ::umask(077);
        KokoroTtsManager tts;
        tts.initialize();
        std::atomic<int> created{0}, open{0};
        std::vector<std::jthread> creators;
        for (int c = 0; c < 3; ++c)
          creators.emplace_back([&, c](std::stop_token stop) {
            const std::string path = (out / ("other" + std::to_string(c))).string();
            while (!stop.stop_requested()) {
              const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
              if (fd < 0) continue;
              struct stat st {};
              if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) open++;
              created++;
              ::close(fd);
              ::unlink(path.c_str());
            }
          });
        const fs::path speech = out / "speech.wav";
        for (int i = 0; i < 400 && open == 0; ++i) tts.synthesizeToFile("hello", speech);
        creators.clear();
        struct stat st {};
        ::stat(speech.c_str(), &st);
        ::umask(022);
        tts.synthesizeToFile("hello", out / "shared.wav");
        struct stat shared {};
        ::stat((out / "shared.wav").c_str(), &shared);
        report = fmt::format("{} of {} other files open to others; speech.wav {:o}, shared.wav {:o}", open.load(),
                             created.load(), st.st_mode & 0777, shared.st_mode & 0777);
      } catch (const std::exception& e) {
        report = std::string("error: ") + e.what();
      }
    }).join();
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  const auto status = waitFor(child, std::chrono::seconds(120));
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_TRUE(status) << "the child hung";
  EXPECT_EQ(describe(*status), "exit status 0");
  // An ordinary new file: mode 0666 less the caller's umask.
  EXPECT_THAT(report, ::testing::MatchesRegex("0 of [0-9]+ other files open to others; speech.wav 600, shared.wav 644"));
}

// Starts `program` with the environment of this process, OMP_NUM_THREADS set to
// `threads` (nullptr: unset), on at most two of the processors this process may use when
// `pinned`; standard output and error go to `log`.
pid_t startProbe(const char* program, const char* threads, bool pinned, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "OMP_NUM_THREADS=", 16) != 0) env.emplace_back(*e);
  if (threads) env.push_back(std::string("OMP_NUM_THREADS=") + threads);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (pinned) {
    cpu_set_t allowed;
    EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &cpus), ++kept;
  }
  const pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe after fork in a process with threads.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    if (pinned && sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
    execve(program, argv, envp.data());
    _exit(127);
  }
  return child;
}

// Before, with OMP_NUM_THREADS set and the chunks on both lanes, the child's two new lane
// threads made the runtime rebuild its thread pool at once: "pool INTERNAL ASSERT FAILED ...
// Invalid thread pool!". Earlier, the child queued its chunks on threads that exist only in
// the parent and waited for ever. The thread setting is read as a process starts, so each
// case runs in a process of its own.
TEST(KokoroProcessTest, ASynthesisInAForkedChildCompletes) {
  testing::KokoroHome home;
  const std::string log = (home.home.home / "fork-probe.log").string();
  for (const char* threads : {static_cast<const char*>(nullptr), "1", "2", "8"}) {
    for (const bool pinned : {false, true}) {
      const std::string setting =
          std::string("OMP_NUM_THREADS=") + (threads ? threads : "(unset)") + (pinned ? " pinned" : " unpinned");
      const pid_t probe = startProbe(KOKORO_FORK_PROBE, threads, pinned, log);
      ASSERT_GT(probe, 0);
      const auto status = waitFor(probe, std::chrono::seconds(120));
      const std::string out = testing::readFile(log);
      const std::string tail = out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
      ASSERT_TRUE(status) << setting << ": hung\n" << tail;
      EXPECT_EQ(describe(*status), "exit status 0") << setting << "\n" << tail;
      EXPECT_NE(out.find("child: same audio\n"), std::string::npos) << setting << "\n" << tail;
      EXPECT_NE(out.find("parent: same audio\n"), std::string::npos) << setting << "\n" << tail;
    }
  }
}

// Before, a lane thread gave its arrays back to the pool after exit had destroyed it: the
// process crashed in about half of the runs. Then, once exit began, a caller whose synthesis was
// queued or running slept for ever, and so did an exit that waited for it ("join", "async").
TEST(KokoroProcessTest, EndingTheProcessWhileChunksRunExitsCleanly) {
  testing::KokoroHome home;
  const std::string log = (home.home.home / "probe.log").string();
  for (const char* mode : {"return", "exit", "join", "async"}) {
    for (int run = 0; run < 3; ++run) {
      char* argv[] = {const_cast<char*>(KOKORO_EXIT_PROBE), const_cast<char*>(mode), nullptr};
      posix_spawn_file_actions_t files;
      posix_spawn_file_actions_init(&files);
      posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t child = 0;
      const int spawned = posix_spawn(&child, KOKORO_EXIT_PROBE, &files, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&files);
      ASSERT_EQ(spawned, 0);
      const auto status = waitFor(child, std::chrono::seconds(120));
      const std::string err = testing::readFile(log);
      const std::string tail = err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
      ASSERT_TRUE(status) << mode << " run " << run << " hung\n" << tail;
      EXPECT_EQ(describe(*status), "exit status 0") << mode << " run " << run << "\n" << tail;
      // The waiting callers were told why.
      if (std::string(mode) == "join" || std::string(mode) == "async") {
        EXPECT_NE(err.find(": Processing failed: Synthesis not started: the process is exiting"), std::string::npos)
            << mode << " run " << run << "\n" << tail;
      }
    }
  }
}

// --- Exit while a synthesis waits or prepares text ---
// These children end by calling exit() from inside a test: nothing of theirs is destroyed but
// what exit destroys, so what they set up is made to last and their folders go at exit.

using Variant = ModelNames::TTS::Variant;
using testing::ExitFrom;

// A Kokoro home of the child's own, left to exit.
testing::KokoroHome& lastingHome() {
  auto* home = new testing::KokoroHome;
  testing::removeAtExit(home->home.home.path());
  return *home;
}

// Exit waits for these callers, so what they were told is written out before the process ends.
std::future<void> firstSpeaker, secondSpeaker;

void speak(std::future<void>& speaker, KokoroTtsManager* tts, const std::string& voice, Variant variant) {
  speaker = std::async(std::launch::async, [=] {
    try {
      tts->synthesize("Hello.", voice, 1.0f, 0, variant);
      std::fprintf(stderr, "speaker: spoke\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "speaker: %s\n", e.what());
    }
  });
}

template <class Condition>
void waitUntil(const char* what, Condition condition) {
  if (testing::eventually(condition, std::chrono::seconds(60))) return;
  std::fprintf(stderr, "never happened: %s\n", what);
  std::_Exit(3);
}

// Calls exit() while a synthesis waits on a hub that accepts the request and never answers it.
[[noreturn]] void exitWhileASynthesisWaitsOnTheHub(const std::string& waitingFor) {
  testing::KokoroHome& home = lastingHome();
  auto* served = new testing::TempDir;
  testing::removeAtExit(served->path());
  testing::writeFixtureKokoroFolder(served->path());
  const std::string repository = Repo(Repo::kokoro).remotePath();
  auto* hub = new testing::FakeHub;
  hub->addRepository(repository, served->path());
  hub->addFile(repository, "voices/af_sky.json", testing::fixtureVoiceJson(16, 0.3f));
  ::setenv("REGISTRY_URL", hub->baseURL().c_str(), 1);
  fs::remove_all(home.kokoro() / "kokoro_21_15s.mlmodelc");

  auto cache = std::make_shared<KokoroModelCache>();
  auto* tts = new KokoroTtsManager("af_heart", 0, std::nullopt, ComputeUnits::all, cache);
  tts->initialize(TtsModels::download(std::set<Variant>{Variant::fiveSecond}));
  // The synthesis threads exist and exit waits for syntheses under way.
  tts->synthesize("Hello.", std::nullopt, 1.0f, 0, Variant::fiveSecond);

  if (waitingFor == "voice") {
    hub->injectFault(testing::FakeHub::filePath(repository, "voices/af_sky.json"), testing::FakeHub::Fault::held());
    speak(firstSpeaker, tts, "af_sky", Variant::fiveSecond);
  } else {
    hub->injectFault(testing::FakeHub::listingPath(repository, ""), testing::FakeHub::Fault::held());
    if (waitingFor == "second caller behind a preload") {
      // A load of the model cache: exit cuts its download short too.
      std::thread([cache] {
        try {
          cache->loadModelsIfNeeded(std::set<Variant>{Variant::fifteenSecond});
        } catch (...) {
        }
      }).detach();
    } else {
      speak(firstSpeaker, tts, "af_heart", Variant::fifteenSecond);
    }
  }
  waitUntil("a request held by the hub", [&] { return hub->heldCount() > 0; });
  if (waitingFor.rfind("second caller", 0) == 0) {
    speak(secondSpeaker, tts, "af_heart", Variant::fifteenSecond);
    // Long enough to be waiting for the first caller's download; the case holds either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::exit(0);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Before, exit waited for a synthesis that waited on the hub: with a hub that never answers, the
// process was still there 23 s after exit began, as it would have been until the hub's idle
// time-out of 1,800 s.
TEST(KokoroProcessTest, ExitCutsShortADownloadASynthesisWaitsOn) {
  struct Case {
    const char* waitingFor;
    size_t speakers;
  };
  for (const Case c :
       {Case{"voice", 1}, Case{"variant", 1}, Case{"second caller", 2}, Case{"second caller behind a preload", 1}}) {
    const auto child = testing::runGuardedChild(
        c.waitingFor,
        [&] {
          exitWhileASynthesisWaitsOnTheHub(c.waitingFor);
          return std::string();
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(child.finished) << c.waitingFor << ": exit waited on the hub\n" << child.log;
    if (!child.finished) continue;
    EXPECT_EQ(describe(child.status), "exit status 0") << c.waitingFor << "\n" << child.log;
    EXPECT_EQ(occurrences(child.log, "speaker: Processing failed: Synthesis not started: the process is exiting"),
              c.speakers)
        << c.waitingFor << "\n"
        << child.log;
  }
}

// Calls exit() while another thread speaks French, `delay` after a French synthesis began:
// after an English synthesis, or during the program's first synthesis.
[[noreturn]] void exitWhileFrenchIsSpoken(bool englishFirst, std::chrono::microseconds delay) {
  testing::KokoroHome& home = lastingHome();
  testing::writeDefaultFixtureG2P(home.kokoro());
  testing::writeFixtureMultilingualG2PModels(home.kokoro(), testing::defaultFixtureMultilingualG2PSpec());
  testing::writeFile(home.voices() / "ff_siwis.json", testing::fixtureVoiceJson(16, 0.3f));
  auto* tts = new KokoroTtsManager;
  tts->initialize();
  if (englishFirst) tts->synthesize("Hello world.");
  static std::atomic<bool> frenchStarted{false};
  AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view message) {
    if (message.find("Starting synthesis: 'Bonjour") != std::string_view::npos) frenchStarted = true;
  });
  std::thread([tts] {
    try {
      for (;;) tts->synthesize("Bonjour le monde, bonjour.", "ff_siwis");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "speaker: %s\n", e.what());
    }
  }).detach();
  waitUntil("a French synthesis", [] { return frenchStarted.load(); });
  std::this_thread::sleep_for(delay);
  std::exit(0);
}

// Before, exit destroyed the multilingual grapheme-to-phoneme model (built on first use) while
// another thread's synthesis ran it: a crash in 2-7 of 12 runs after an English synthesis, and
// in up to 6 of 6 during the program's first synthesis, when exit did not wait at all.
TEST(KokoroProcessTest, ExitWhileANonEnglishVoiceSpeaksEndsCleanly) {
  for (const bool englishFirst : {true, false}) {
    for (int run = 0; run < 12; ++run) {
      const std::string key =
          std::string(englishFirst ? "english first" : "first synthesis") + " run " + std::to_string(run);
      // Exit comes at another moment of the synthesis in each run.
      const auto delay = std::chrono::microseconds(run * run * 150);
      const auto child = testing::runGuardedChild(
          key,
          [&] {
            exitWhileFrenchIsSpoken(englishFirst, delay);
            return std::string();
          },
          std::chrono::seconds(120));
      ASSERT_TRUE(child.finished) << key << " hung\n" << child.log;
      EXPECT_EQ(describe(child.status), "exit status 0") << key << "\n" << child.log;
    }
  }
}

// Before, exit called on a lane thread (by a log observer reacting to a chunk's message) ran
// its work twice, the second time on a call that had already failed: 0 of 10 programs ended,
// hanging for ever or aborting.
TEST(KokoroProcessTest, ExitFromALogObserverOnAChunkMessageEndsCleanly) {
  for (const int speakers : {1, 2}) {
    for (int run = 0; run < 3; ++run) {
      const std::string key = fmt::format("{} speaker(s) run {}", speakers, run);
      const auto child = testing::runGuardedChild(
          key,
          [&]() -> std::string {
            testing::writeDefaultFixtureG2P(lastingHome().kokoro());
            auto* tts = new KokoroTtsManager;
            tts->initialize();
            AppLogger::setObserver([](AppLogger::Level, const std::string&, const std::string&, std::string_view m) {
              if (m.rfind("Processing chunk", 0) == 0) std::exit(0);
            });
            // Only that exit ends the child: the speakers, told or not, wait for it.
            for (int s = 0; s < speakers; ++s) {
              std::thread([tts] {
                try {
                  tts->synthesize("Hello world. This is a test of the exit rule.");
                } catch (const std::exception& e) {
                  std::fprintf(stderr, "speaker: %s\n", e.what());
                }
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
              }).detach();
            }
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
          },
          std::chrono::seconds(60));
      ASSERT_TRUE(child.finished) << key << ": hung\n" << child.log;
      EXPECT_EQ(describe(child.status), "exit status 0") << key << "\n" << child.log;
    }
  }
}

TEST(KokoroProcessTest, ExitWhileTwoThreadsSynthesizeEndsCleanly) {
  testing::expectCleanExitWhileWorking("kokoro", [] {
    testing::writeDefaultFixtureG2P(lastingHome().kokoro());
    auto* tts = new KokoroTtsManager;
    tts->initialize();
    return [tts] { tts->synthesize("Hello world. This is a longer text, spoken in a few chunks of its own."); };
  });
}

// Every file below `folder` (hidden ones included), by path relative to it.
std::set<std::string> filesBelow(const fs::path& folder) {
  std::set<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    files.insert(fs::relative(it->path(), folder).generic_string());
  return files;
}

// Before: Kokoro's loading held no work. Two threads starting the engine (the program's first
// loads) while the program ended: 7 of 20 programs ended abnormally from main and 7 of 20 from
// another thread (SIGSEGV; SIGABRT with heap corruption under the model's load; hangs), and a
// load failing during exit ran its delete-and-retry: the model folder was left empty, or a
// partial folder was left beside it.
// Exit from another thread during these first loads also needs the exit rule to run before the
// objects the model runtime builds during a load (a change of vornic/core/exit_rule made beside
// this one): without it, such a child hung once in 16 in one run.
TEST(KokoroProcessTest, ExitWhileTwoThreadsStartTheEngineEndsCleanlyAndKeepsTheModels) {
  testing::answerGuardedChild("starting", []() -> std::string {
    const ExitFrom from = std::string(std::getenv("VORNIC_TEST_EXIT_FROM")) == "main" ? ExitFrom::mainThread
                                                                                        : ExitFrom::anotherThread;
    const auto delay = std::chrono::microseconds(std::atol(std::getenv("VORNIC_TEST_EXIT_DELAY_US")));
    // Nothing is loaded before the workers start.
    testing::exitWhileTwoThreadsWork(
        [] {
          return [] {
            auto* tts = new KokoroTtsManager;
            tts->initialize();
          };
        },
        from, delay);
  });
  testing::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");
  std::set<std::string> whole;
  {
    testing::TempDir folder;
    testing::writeFixtureKokoroFolder(folder.path());
    whole = filesBelow(folder.path());
  }

  int runs = 8;
  if (const char* more = std::getenv("VORNIC_EXIT_RUNS")) runs = std::max(runs, std::atoi(more));
  for (const ExitFrom from : {ExitFrom::mainThread, ExitFrom::anotherThread}) {
    const bool fromMain = from == ExitFrom::mainThread;
    for (int run = 0; run < runs; ++run) {
      const std::string key = fmt::format("exit from {} at moment {}", fromMain ? "main" : "another thread", run);
      // 0 to about half a second into the first loads.
      const long delay = static_cast<long>(run) * run * 500000 / ((runs - 1) * (runs - 1));
      // A home of the child's own, with every model in place.
      testing::PrivateHome home;
      testing::writeFixtureKokoroFolder(home.kokoro);
      auto started = testing::startGuardedChild(
          "starting", {.environment = {std::string("VORNIC_TEST_EXIT_FROM=") + (fromMain ? "main" : "thread"),
                                       "VORNIC_TEST_EXIT_DELAY_US=" + std::to_string(delay)}});
      const testing::GuardedChild child = started.wait(std::chrono::seconds(120));
      EXPECT_TRUE(child.finished) << key << ": hung\n" << child.log;
      if (child.finished) testing::expectEndedByExit(key, child);
      EXPECT_EQ(filesBelow(home.kokoro), whole) << key << ": the model folder changed";
      for (const auto& entry : fs::directory_iterator(home.kokoro.parent_path()))
        EXPECT_EQ(entry.path().filename(), "kokoro") << key << ": left beside the model folder";
    }
  }
}

}  // namespace
}  // namespace vornic
