// A process that ends while Kokoro chunks are running: started by kokoro_process_test.cpp with
// HOME holding a fixture Kokoro folder. "return" returns from main, "exit" calls exit(); both
// leave the synthesising thread to itself. "join" returns from main and a worker of static
// lifetime joins its two synthesising threads as exit destroys it; "async" returns from main
// with a synthesis in a stored std::async future, which exit waits for.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vornic/tts/kokoro/chunk_runner.h"
#include "vornic/tts/kokoro/kokoro_tts_manager.h"

namespace {

std::atomic<int> chunksStarted{0};
vornic::KokoroTtsManager* tts = nullptr;

std::string longText() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  return text;
}

// Speaks until it is told to stop, going on after errors; its destructor stops and joins it.
struct Worker {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  ~Worker() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  void start() {
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] {
        bool reported = false;
        while (!stop) {
          try {
            tts->synthesize(longText());
          } catch (const std::exception& e) {
            if (!reported) std::fprintf(stderr, "worker: %s\n", e.what());
            reported = true;
          }
        }
      });
  }
};

// Constructed before main, so destroyed after everything the synthesis sets up.
Worker worker;
std::future<void> pending;

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "return";
  // Kept for the synthesis threads, which may outlive main.
  tts = new vornic::KokoroTtsManager();
  tts->initialize();
  vornic::KokoroSynthesizer::setChunkObserverForTesting([](size_t, bool running) {
    if (running) chunksStarted++;
  });
  if (mode == "join") {
    worker.start();
  } else if (mode == "async") {
    pending = std::async(std::launch::async, [] {
      try {
        for (;;) tts->synthesize(longText());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "async: %s\n", e.what());
      }
    });
  } else {
    std::thread([] {
      try {
        for (;;) tts->synthesize(longText());
      } catch (...) {
      }
    }).detach();
  }
  while (chunksStarted.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (mode == "exit") std::exit(0);
  return 0;
}
