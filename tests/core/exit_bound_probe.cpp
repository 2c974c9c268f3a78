// A program whose model work never ends, for the tests of exit's bound. It starts such work,
// writes a line to standard output and one to the journal file named by its second argument
// without flushing either, and then ends as its first argument says:
//   return   main returns 7
//   exit     another thread calls exit(3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "vornic/core/exit_rule.h"

namespace {
[[noreturn]] void throwExiting() { throw std::runtime_error("Stuck work failed: the process is exiting"); }
}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::string how = argc > 1 ? argv[1] : "return";
  vornic::ExitRule::setWaits({100ms, 1s});
  static std::atomic<bool> started{false};
  std::thread([] {
    const vornic::ExitRule::ModelWork work(throwExiting);
    started = true;
    // Never takes a step: exit cannot end it.
    for (;;) std::this_thread::sleep_for(1s);
  }).detach();
  while (!started.load()) std::this_thread::sleep_for(1ms);
  std::printf("buffered output");
  if (argc > 2) {
    // Left for exit to write out, as a program's log file is.
    std::FILE* journal = std::fopen(argv[2], "w");
    if (journal) std::fputs("journal entry", journal);
  }
  if (how == "exit") {
    std::thread([] { std::exit(3); }).detach();
    for (;;) std::this_thread::sleep_for(1s);
  }
  return 7;
}
