// A process that ends while Kokoro chunks are running: started by kokoro_process_test.cpp with
// HOME holding a fixture Kokoro folder. "return" returns from main, "exit" calls exit().
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "vornic/tts/kokoro/chunk_runner.h"
#include "vornic/tts/kokoro/kokoro_tts_manager.h"

namespace {
std::atomic<int> chunksStarted{0};
}

int main(int argc, char** argv) {
  const bool callExit = argc > 1 && std::string(argv[1]) == "exit";
  // Kept for the synthesis thread, which the process does not wait for.
  auto* tts = new vornic::KokoroTtsManager();
  tts->initialize();
  vornic::KokoroSynthesizer::setChunkObserverForTesting([](size_t, bool running) {
    if (running) chunksStarted++;
  });
  std::string text;
  for (int i = 0; i < 40; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  std::thread([tts, text] {
    try {
      for (;;) tts->synthesize(text);
    } catch (...) {
    }
  }).detach();
  while (chunksStarted.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (callExit) std::exit(0);
  return 0;
}
