// SentencePiece encoding plus chunking of a 100 KB English text, side by side with Debian's
// spm_encode on the same model and text (whole process, model load included). Then time per KB
// at growing sizes for texts and models that are hard on the splitter and the segmenter: a flat
// figure across sizes means linear time (for a model's longest piece that stays the same).
//
//   bench_pocket_tokenizer [--model PATH] [--kb N] [--rounds N] [--spm PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vornic/tts/pocket/pocket_tts_constants.h"
#include "vornic/tts/pocket/pocket_tts_text_chunking.h"
#include "vornic/tts/pocket/sentencepiece_tokenizer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string englishText(size_t targetBytes) {
  const std::vector<std::string> words = {
      "the", "quick", "brown", "fox", "jumps", "over", "a", "lazy", "dog", "while", "seven", "small",
      "birds", "sing", "in", "tall", "green", "trees", "near", "quiet", "water", "and", "children", "play",
      "with", "bright", "kites", "under", "warm", "summer", "light", "every", "morning", "people", "walk",
      "to", "work", "along", "narrow", "streets", "quietly", "walked", "playing", "seventy"};
  std::mt19937 rng(3);
  std::string out;
  while (out.size() < targetBytes) {
    int n = 4 + static_cast<int>(rng() % 18);
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words[rng() % words.size()];
      if (i + 1 < n && rng() % 9 == 0) out += ',';
    }
    // Paragraphs of a few sentences, as prose comes.
    out += rng() % 6 == 0 ? ".\n" : ". ";
  }
  return out;
}

double secondsOf(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "Dr. Smith paid 3.50 to J. R. Jones vs. Mr. Lee" without a sentence end: every full stop is
// judged and none ends the sentence.
std::string abbreviationText(size_t targetBytes) {
  std::string out;
  const char* parts[] = {"Dr. ", "Smith ", "paid ", "3.50 ", "to ", "J. ", "R. ", "Jones ", "vs. ", "Mr. ", "Lee "};
  for (size_t i = 0; out.size() < targetBytes; ++i) out += parts[i % 11];
  return out;
}

// Decimals run together with no space at all: one word that keeps growing.
std::string decimalText(size_t targetBytes) {
  std::string out;
  while (out.size() < targetBytes) out += "1.2.";
  return out;
}

// A valid model of the given pieces, in order.
std::string modelOf(const std::vector<std::pair<std::string, float>>& pieces) {
  auto varint = [](std::string& out, uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  std::string model;
  for (const auto& [text, score] : pieces) {
    std::string m;
    varint(m, (1 << 3) | 2);
    varint(m, text.size());
    m += text;
    varint(m, (2 << 3) | 5);
    uint32_t raw;
    std::memcpy(&raw, &score, 4);
    for (int i = 0; i < 4; ++i) m += static_cast<char>((raw >> (8 * i)) & 0xff);
    varint(model, (1 << 3) | 2);
    varint(model, m.size());
    model += m;
  }
  return model;
}

// A model whose longest piece is as long as the text: the word marker, "a", and "a" x n.
std::string longPieceModel(size_t pieceScalars) {
  return modelOf({{"\xE2\x96\x81", -1.0f}, {"a", -1.0f}, {"\xCC\x81", -1.0f}, {std::string(pieceScalars, 'a'), -2.0f}});
}

const std::string kAcute = "\xCC\x81";      // U+0301, combining class 230
const std::string kDotBelow = "\xCC\xA3";   // U+0323, combining class 220

// "a" followed by marks alternating between two classes, as many as fit in `bytes`: one
// normalisation segment as long as the text, which composition reorders throughout.
std::string decomposedText(size_t bytes) {
  std::string text = "a";
  for (size_t i = 0; text.size() < bytes; ++i) text += i % 2 ? kDotBelow : kAcute;
  return text;
}

// The single marks, and one piece of 600 scalars that is the start of that text.
std::string markPieceModel() {
  return modelOf({{"\xE2\x96\x81", -1.0f}, {"a", -1.0f}, {kAcute, -1.0f}, {kDotBelow, -1.0f},
                  {decomposedText(1 + 599 * 2), -2.0f}});
}

void printScaling(const vornic::SentencePieceTokenizer& english) {
  const size_t sizes[] = {4, 16, 64};
  std::printf("\ntime per KB at growing sizes (flat = linear):\n");
  std::printf("%-44s %10s %10s %10s\n", "work", "4 KB", "16 KB", "64 KB");
  auto row = [&](const char* name, const std::function<double(size_t)>& secondsFor) {
    std::printf("%-44s", name);
    for (size_t kb : sizes) {
      double best = 1e9;
      for (int r = 0; r < 3; ++r) best = std::min(best, secondsFor(kb * 1024));
      std::printf(" %7.1f us", best * 1e6 / static_cast<double>(kb));
    }
    std::printf("\n");
  };
  const int maxTokens = vornic::PocketTtsConstants::maxTokensPerChunk;
  row("chunkText, English prose", [&](size_t bytes) {
    const std::string text = englishText(bytes);
    return secondsOf([&] { vornic::PocketTtsSynthesizer::chunkText(text, english, maxTokens); });
  });
  row("chunkText, one word a line", [&](size_t bytes) {
    std::string text = englishText(bytes);
    std::replace(text.begin(), text.end(), ' ', '\n');
    return secondsOf([&] { vornic::PocketTtsSynthesizer::chunkText(text, english, maxTokens); });
  });
  row("chunkText, abbreviations and initials", [&](size_t bytes) {
    const std::string text = abbreviationText(bytes);
    return secondsOf([&] { vornic::PocketTtsSynthesizer::chunkText(text, english, maxTokens); });
  });
  row("chunkText, decimals without spaces", [&](size_t bytes) {
    const std::string text = decimalText(bytes);
    return secondsOf([&] { vornic::PocketTtsSynthesizer::chunkText(text, english, maxTokens); });
  });
  row("encode, piece as long as the text", [&](size_t bytes) {
    const vornic::SentencePieceTokenizer tokenizer(longPieceModel(bytes));
    const std::string text(bytes, 'a');
    return secondsOf([&] { tokenizer.encode(text); });
  });
  row("encode, same with combining marks", [&](size_t bytes) {
    const vornic::SentencePieceTokenizer tokenizer(longPieceModel(bytes));
    std::string text;
    while (text.size() < bytes) text += (text.size() % 64 == 0) ? "a\xCC\x81" : "a";
    return secondsOf([&] { tokenizer.encode(text); });
  });
  const vornic::SentencePieceTokenizer marks(markPieceModel());
  row("encode, 1 letter + marks, piece of 600", [&](size_t bytes) {
    const std::string text = decomposedText(bytes);
    return secondsOf([&] { marks.encode(text); });
  });
}

// Loading a model of 4001 distinct pieces, no two sharing more than a short start, at growing
// amounts of piece text: time and peak growth per MB should stay flat (16 MB took 43 s and
// 2.1 GB when each trie node had a map of its own). The flow-matching engine's loader refuses
// more than 1 MiB; the tokenizer itself takes any amount.
void printLoadScaling() {
  std::printf("\nmodel load, 4001 distinct pieces (flat = linear):\n");
  for (size_t megabytes : {1, 4, 16}) {
    const size_t length = megabytes * 1024 * 1024 / 4001;
    std::vector<std::pair<std::string, float>> pieces;
    for (int i = 0; i < 4001; ++i) {
      std::string text = std::to_string(i) + "_";
      text.resize(length, static_cast<char>('a' + i % 26));
      pieces.emplace_back(std::move(text), -1.0f);
    }
    const std::string model = modelOf(pieces);
    double best = 1e9;
    for (int r = 0; r < 2; ++r) best = std::min(best, secondsOf([&] { vornic::SentencePieceTokenizer t(model); }));
    std::printf("%2zu MB of piece text: %8.3f s, %8.3f s per MB\n", megabytes, best, best / static_cast<double>(megabytes));
  }
}

double runSpmEncode(const std::string& spm, const std::string& model, const std::filesystem::path& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string modelArg = "--model=" + model;
  std::vector<char*> argv = {const_cast<char*>(spm.c_str()), modelArg.data(),
                             const_cast<char*>("--output_format=id"), nullptr};
  auto start = Clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, spm.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string model = std::string(VORNIC_SOURCE_DIR) + "/tests/tts/pocket/data/tiny_unigram.model";
  std::string spm = "/usr/bin/spm_encode";
  size_t kb = 100;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--model") model = argv[i + 1];
    if (flag == "--kb") kb = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--spm") spm = argv[i + 1];
  }
  std::ifstream in(model, std::ios::binary);
  std::string modelBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  vornic::SentencePieceTokenizer tokenizer(modelBytes);
  const std::string text = englishText(kb * 1024);
  const auto input = std::filesystem::temp_directory_path() / ("bench-pocket-tokenizer-" + std::to_string(getpid()));
  std::ofstream(input) << text;

  double bestOurs = 1e9, bestSpm = 1e9;
  size_t tokens = 0, chunks = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    // Load the model as spm_encode must, encode every line, then chunk every paragraph.
    vornic::SentencePieceTokenizer loaded(modelBytes);
    std::istringstream lines(text);
    tokens = 0;
    for (std::string line; std::getline(lines, line);) tokens += loaded.encode(line).size();
    chunks = 0;
    std::istringstream paragraphs(text);
    for (std::string paragraph; std::getline(paragraphs, paragraph);)
      chunks += vornic::PocketTtsSynthesizer::chunkText(paragraph, loaded, vornic::PocketTtsConstants::maxTokensPerChunk).size();
    bestOurs = std::min(bestOurs, std::chrono::duration<double>(Clock::now() - start).count());
    double s = runSpmEncode(spm, model, input);
    if (s >= 0) bestSpm = std::min(bestSpm, s);
  }
  std::filesystem::remove(input);
  std::printf("text: %zu bytes, %zu tokens, %zu chunks of at most %d tokens\n", text.size(), tokens, chunks,
              vornic::PocketTtsConstants::maxTokensPerChunk);
  std::printf("vornic encode + chunkText: %.4f s (best of %d)\n", bestOurs, rounds);
  if (bestSpm < 1e9) {
    std::printf("spm_encode (whole process): %.4f s\n", bestSpm);
    std::printf("ratio vornic / spm_encode: %.2f (target <= 1.00)\n", bestOurs / bestSpm);
  } else {
    std::printf("spm_encode not available at %s: install the Debian package sentencepiece\n", spm.c_str());
  }
  printScaling(tokenizer);
  printLoadScaling();
  return 0;
}
