// Time per KB of preparing hostile texts for speech, at 16, 64, 256 and 1024 KB: text without a
// sentence mark, a run of digits, "a-a-a-...", combining marks inside names, "%%%..." (one
// spoken word per sign), one word per line, and numbers, amounts and decimals, which the
// engine's front end reads out at many words each. Linear preparation gives the same time per
// KB at every size; a pattern that restarts inside a run grows with the length. "fixed ms" is
// what a call costs whatever the size (from the 16 KB and 1 MB times): the spoken bound's few
// checks, which on the reply road, with little else to do, make the time per KB fall with the
// size.
//   speak:    normalizeForSpeech, then splitSentences
//   talkback: preprocessForTalkback, the spoken bound, then the speak preparation (a long
//             answer the language model could not summarise)
//   reply:    the language model's reply to a talkback: read from its JSON, the spoken bound,
//             then the speak preparation
// Median of interleaved runs; run pinned (taskset -c N).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The language model's answer, as its server sends it; made before the clock starts.
std::string replyBody;

void prepareReply(const std::string&) {
  const Talkback talkback("m", "http://127.0.0.1:9/api/generate",
                          [](const std::string&, const std::string&) { return replyBody; });
  prepareForSpeaking(talkback.talkbackSummary("a long answer of more than fourteen words that goes to the model for "
                                              "its summary"));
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
                          {"word per line", "word\n"},
                          {"numbers", "1234567 "},
                          {"amounts", "$1,234,567.89 "},
                          {"decimals", "3.14159265 "}};
  constexpr size_t kSizes = 4;
  const size_t sizesKb[kSizes] = {16, 64, 256, 1024};
  const struct {
    const char* name;
    void (*prepare)(const std::string&);
  } roads[] = {{"speak", prepareForSpeaking}, {"talkback", prepareForTalkback}, {"reply", prepareReply}};
  constexpr int kRuns = 11;

  std::printf("%-18s %-9s %11s %11s %11s %11s %8s %8s %9s %9s\n", "input", "road", "us/KB @16", "us/KB @64",
              "us/KB @256", "us/KB @1M", "max/min", "64K..1M", "fixed ms", "ms @1 MB");
  for (const auto& input : inputs) {
    std::vector<std::string> texts;
    for (size_t kb : sizesKb) texts.push_back(repeated(input.unit, kb * 1024));
    for (const auto& road : roads) {
      std::vector<std::vector<double>> runs(texts.size());
      for (int run = 0; run < kRuns; ++run) {
        for (size_t i = 0; i < texts.size(); ++i) {
          replyBody = nlohmann::json{{"response", texts[i]}}.dump();
          runs[i].push_back(seconds([&] { road.prepare(texts[i]); }));
        }
      }
      double perKb[kSizes];
      for (size_t i = 0; i < texts.size(); ++i) {
        std::sort(runs[i].begin(), runs[i].end());
        perKb[i] = runs[i][kRuns / 2] * 1e6 / static_cast<double>(sizesKb[i]);
      }
      const double ratio = *std::max_element(perKb, perKb + kSizes) / *std::min_element(perKb, perKb + kSizes);
      const double upper = *std::max_element(perKb + 1, perKb + kSizes) / *std::min_element(perKb + 1, perKb + kSizes);
      const double msSmall = perKb[0] * sizesKb[0] / 1000;
      const double msLarge = perKb[kSizes - 1] * sizesKb[kSizes - 1] / 1000;
      const double fixedMs =
          msSmall - (msLarge - msSmall) / static_cast<double>(sizesKb[kSizes - 1] - sizesKb[0]) * sizesKb[0];
      std::printf("%-18s %-9s %11.2f %11.2f %11.2f %11.2f %8.2f %8.2f %9.2f %9.1f\n", input.name, road.name,
                  perKb[0], perKb[1], perKb[2], perKb[3], ratio, upper, fixedMs, msLarge);
    }
  }
  return sink == 0;
}
