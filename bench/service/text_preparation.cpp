// Time per KB of preparing hostile texts for speech, at 16, 64 and 256 KB: text without a
// sentence mark, a run of digits, "a-a-a-...", combining marks inside names, "%%%..." (one
// spoken word per sign) and one word per line. Linear preparation gives the same time per KB
// at every size; a pattern that restarts inside a run grows with the length.
//   speak:    normalizeForSpeech, then splitSentences
//   talkback: preprocessForTalkback, the spoken bound, then the speak preparation
// Median of interleaved runs; run pinned (taskset -c N).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "apps/quillo_ondrel/speech_text.h"
#include "apps/quillo_ondrel/talkback.h"

using namespace vornic::quillo;

namespace {

std::string repeated(const std::string& unit, size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  return text;
}

size_t sink = 0;

void prepareForSpeaking(const std::string& text) {
  const auto chunks = splitSentences(normalizeForSpeech(text), [] { return 0; });
  sink += chunks.size();
}

void prepareForTalkback(const std::string& text) {
  const SpokenLimit limit;
  prepareForSpeaking(cutAtSentenceEnd(preprocessForTalkback(text), limit.words, limit.bytes));
}

double seconds(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the heap: otherwise every copy of a text above the mapping threshold
  // (128 KiB) is a fresh mapping whose page faults, expensive on a loaded virtual machine, make
  // the large sizes look slower per KB than the small ones for reasons that have nothing to do
  // with the text. Pass "--fresh-mappings" to measure with them.
  if (argc < 2 || std::string(argv[1]) != "--fresh-mappings") {
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  }
  struct Input {
    const char* name;
    std::string unit;
  };
  const Input inputs[] = {{"no sentence mark", "hello world "},
                          {"digits", "0123456789"},
                          {"a-a-a-", "a-"},
                          {"marks in names", "a.\u0301b-"},
                          {"% (word per sign)", "%"},
                          {"word per line", "word\n"}};
  const size_t sizesKb[] = {16, 64, 256};
  const struct {
    const char* name;
    void (*prepare)(const std::string&);
  } roads[] = {{"speak", prepareForSpeaking}, {"talkback", prepareForTalkback}};
  constexpr int kRuns = 11;

  std::printf("%-18s %-9s %12s %12s %12s %8s %12s\n", "input", "road", "us/KB @16", "us/KB @64", "us/KB @256",
              "max/min", "ms @256 KB");
  for (const auto& input : inputs) {
    std::vector<std::string> texts;
    for (size_t kb : sizesKb) texts.push_back(repeated(input.unit, kb * 1024));
    for (const auto& road : roads) {
      std::vector<std::vector<double>> runs(texts.size());
      for (int run = 0; run < kRuns; ++run) {
        for (size_t i = 0; i < texts.size(); ++i) runs[i].push_back(seconds([&] { road.prepare(texts[i]); }));
      }
      double perKb[3];
      for (size_t i = 0; i < texts.size(); ++i) {
        std::sort(runs[i].begin(), runs[i].end());
        perKb[i] = runs[i][kRuns / 2] * 1e6 / static_cast<double>(sizesKb[i]);
      }
      const double ratio = *std::max_element(perKb, perKb + 3) / *std::min_element(perKb, perKb + 3);
      std::printf("%-18s %-9s %12.2f %12.2f %12.2f %8.2f %12.1f\n", input.name, road.name, perKb[0], perKb[1],
                  perKb[2], ratio, perKb[2] * 256 / 1000);
    }
  }
  return sink == 0;
}
