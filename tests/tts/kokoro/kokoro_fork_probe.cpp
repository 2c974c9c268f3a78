// Synthesises, forks, and synthesises the same text in the child: started by
// kokoro_process_test.cpp with HOME holding a fixture Kokoro folder and the thread setting under
// test (OMP_NUM_THREADS, processors), which the runtime reads as a process starts. Prints
// "child: " and "same audio", "different audio", "error: ..." or how the child ended.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vornic/tts/kokoro/kokoro_tts_manager.h"

namespace {

std::string longText() {
  std::string text;
  for (int i = 0; i < 6; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  return text + "A cat sat.";
}

}  // namespace

int main() {
  vornic::KokoroTtsManager tts;
  tts.initialize();
  const std::vector<uint8_t> expected = tts.synthesize(longText());

  int fds[2];
  if (pipe(fds) != 0) return 2;
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    // Never outlives a probe that its test gave up on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    std::string report;
    try {
      report = tts.synthesize(longText()) == expected ? "same audio" : "different audio";
    } catch (const std::exception& e) {
      report = std::string("error: ") + e.what();
    }
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += WIFSIGNALED(status) ? std::string(" (child ended by signal ") + strsignal(WTERMSIG(status)) + ")"
                                  : " (child exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  std::printf("child: %s\n", report.c_str());
  // The parent's lanes are untouched.
  std::printf("parent: %s\n", tts.synthesize(longText()) == expected ? "same audio" : "different audio");
  return 0;
}
