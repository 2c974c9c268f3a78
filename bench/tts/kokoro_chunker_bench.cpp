// Time of the Kokoro chunker, and of the SSML element parser, against the size of their text:
// both must stay linear. Texts whose sentences add no phoneme (emoji, CJK words without a
// pronunciation) once made the sentence merge quadratic; one word a line is the ordinary case.
//
//   bench_kokoro_chunker [--max-kb N]   (sizes 4 KB, 16 KB and 1 MB, those above N skipped)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vornic/tts/text/kokoro_chunker.h"
#include "vornic/tts/text/ssml_processor.h"

namespace {

using namespace vornic;

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

double secondsOf(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t maxKb = 1024;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--max-kb")) maxKb = std::strtoul(argv[i + 1], nullptr, 10);

  // "你好" has a lexicon entry without a token of the voice: a word that adds nothing, with no
  // grapheme-to-phoneme model asked.
  KokoroChunker::Lexicon lexicon = {{"\u4F60\u597D", {"ni3", "hao3"}}, {"apple", {"a", "p", "l"}},
                                    {"bread", {"b", "r", "e", "d"}}, {"milk", {"m", "i", "l", "k"}}};
  const KokoroChunker::PhonemeSet allowed = {" ", ".", ",", "a", "p", "l", "b", "r", "e", "d", "m", "i", "k"};

  struct Input {
    const char* name;
    std::string unit;
    bool ssml;
  };
  const std::vector<Input> inputs = {
      {"emoji sentences (\U0001F600\u3002)", "\U0001F600\u3002", false},
      {"CJK sentences (\u4F60\u597D\u3002)", "\u4F60\u597D\u3002", false},
      {"one word a line", "apple\nbread\nmilk\n", false},
      {"SSML elements, parsed", "<sub alias='a'>b</sub> \u00E9 ", true},
  };
  std::printf("%-32s %8s %10s %10s\n", "text", "KB", "seconds", "ms per KB");
  for (const auto& input : inputs) {
    for (std::size_t kb : {4u, 16u, 1024u}) {
      if (kb > maxKb) continue;
      const std::string text = repeated(input.unit, kb * 1024);
      std::size_t produced = 0;
      const double seconds = secondsOf([&] {
        if (input.ssml) {
          produced = SSMLTagParser::parse(text).size();
        } else {
          produced = KokoroChunker::chunk(text, lexicon, {}, std::nullopt, 124, false, allowed, {}).size();
        }
      });
      std::printf("%-32s %8zu %10.3f %10.3f   (%zu out)\n", input.name, kb, seconds, 1000.0 * seconds / double(kb),
                  produced);
      std::fflush(stdout);
    }
  }
  return 0;
}
