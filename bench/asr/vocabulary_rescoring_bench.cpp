// Rescoring cost: one 50-word window against 1,000 vocabulary terms on one core, with the
// term-centric pass (the default) and with the word-centric pass over the BK-tree. Then the
// cost of building the rescorer from 10,000 and 40,000 terms (per term: it should stay flat),
// with a digest of the normalised forms and of one window's replacements, which must not change
// when the building does.
//
//   bench_vocabulary_rescoring [runs]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fixture_ctc_spotter.h"
#include "vornic/asr/vocabulary/vocabulary_rescorer.h"

using namespace vornic;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of this thread: on a busy machine wall time mostly measures the neighbours.
double threadMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// FNV-1a over text, for digests of results that must stay the same.
void digest(uint64_t& hash, const std::string& text) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  hash = (hash ^ 0xffu) * 1099511628211ull;
}

std::string randomWord(std::mt19937& rng, int minLength, int maxLength) {
  static const char* letters = "etaoinshrdlucmfwypvbgkqjxz";
  std::uniform_int_distribution<int> length(minLength, maxLength);
  std::geometric_distribution<int> letter(0.15);
  std::string w;
  for (int k = length(rng); k > 0; --k) w += letters[std::min(letter(rng), 25)];
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::mt19937 rng(2026);
  const auto tokenizer = std::make_shared<const CtcTokenizer>(BpeTokenizer::fromJSON(testing::fixtureCtcSpotterTokenizerJson()));

  CustomVocabularyContext vocab;
  for (int t = 0; t < 1000; ++t) {
    std::string text = randomWord(rng, 4, 12);
    if (t % 5 == 0) text += " " + randomWord(rng, 3, 8);  // some two-word terms
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    vocab.terms.emplace_back(text, 10.0f, std::nullopt, std::nullopt, tokenizer->encode(text));
  }

  // 15 s window, 50 words; every frame a blank-heavy distribution over 1,025 entries.
  constexpr double kSeconds = 15.0;
  const int frames = 188;
  CtcLogProbTable table(frames, std::vector<float>(1025, -9.0f));
  std::uniform_int_distribution<int> piece(0, 1023);
  for (int f = 0; f < frames; ++f) {
    table[static_cast<size_t>(f)][1024] = -0.2f;
    table[static_cast<size_t>(f)][static_cast<size_t>(piece(rng))] = -1.8f;
  }
  std::vector<TokenTiming> timings;
  std::string transcript;
  for (int w = 0; w < 50; ++w) {
    // Every tenth word a near miss of a term, the rest ordinary words.
    std::string word = w % 10 == 3 ? vocab.terms[static_cast<size_t>(w * 7)].textLowercased : randomWord(rng, 2, 9);
    if (w % 10 == 3 && word.size() > 3) word[word.size() / 2] = 'x';
    if (word.find(' ') != std::string::npos) word = word.substr(0, word.find(' '));
    TokenTiming t;
    t.token = "\u2581" + word;
    t.startTime = w * kSeconds / 50;
    t.endTime = (w + 0.9) * kSeconds / 50;
    timings.push_back(t);
    transcript += (w ? " " : "") + word;
  }

  const VocabularyRescorer termCentric(CtcKeywordSpotter(CtcModels{}, 1024), vocab, tokenizer);
  const VocabularyRescorer wordCentric = termCentric.usingBKTree();
  for (const auto* r : {&termCentric, &wordCentric}) {
    double best = 1e30, bestCpu = 1e30;
    size_t replaced = 0;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      const double cpuStart = threadMilliseconds();
      const auto out = r->ctcTokenRescore(transcript, timings, table, kSeconds / frames, 2.5f, 0.5, 0.6f);
      bestCpu = std::min(bestCpu, threadMilliseconds() - cpuStart);
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      replaced = out.replacements.size();
    }
    std::printf("%s pass: 50 words x 1000 terms: %.2f ms per window (%.2f ms CPU; target < 5 ms), %zu replacements\n",
                r->useBKTree() ? "word-centric (BK-tree)" : "term-centric", best, bestCpu, replaced);
  }

  // Building from many terms. Every seventh term spells an earlier one with other capitals and
  // brings aliases of its own, which the earlier term's forms take in too.
  const int buildRuns = std::max(1, runs / 10);
  for (int count : {10000, 40000}) {
    std::mt19937 termRng(7);
    CustomVocabularyContext big;
    big.terms.reserve(static_cast<size_t>(count));
    for (int t = 0; t < count; ++t) {
      std::optional<std::vector<std::string>> aliases;
      std::string text;
      if (t % 7 == 6) {
        text = big.terms[static_cast<size_t>(t / 2)].text;
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        aliases = std::vector<std::string>{randomWord(termRng, 3, 8),
                                           randomWord(termRng, 3, 6) + " " + randomWord(termRng, 3, 6)};
      } else {
        text = randomWord(termRng, 4, 12);
        if (t % 5 == 0) text += " " + randomWord(termRng, 3, 8);
        if (t % 3 == 0) aliases = std::vector<std::string>{randomWord(termRng, 4, 10)};
      }
      big.terms.emplace_back(text, 10.0f, aliases, std::nullopt, tokenizer->encode(text));
    }
    double bestMs = 1e30;
    std::optional<VocabularyRescorer> built;
    for (int i = 0; i < buildRuns; ++i) {
      const double cpuStart = threadMilliseconds();
      built.emplace(CtcKeywordSpotter(CtcModels{}, 1024), big, tokenizer);
      bestMs = std::min(bestMs, threadMilliseconds() - cpuStart);
    }

    // The forms of every 97th term and the replacements in a window of near misses of terms and
    // of their aliases.
    uint64_t formsDigest = 14695981039346656037ull;
    for (size_t t = 0; t < big.terms.size(); t += 97)
      for (const auto& form : built->buildNormalizedForms(big.terms[t])) digest(formsDigest, form.normalized);
    std::vector<TokenTiming> sampleTimings;
    std::string sample;
    std::mt19937 sampleRng(11);
    for (int w = 0; w < 50; ++w) {
      const auto& source = big.terms[static_cast<size_t>((w * 811) % count)];
      std::string word = w % 4 == 0 && source.aliases ? source.aliases->front() : source.textLowercased;
      word = word.substr(0, word.find(' '));
      if (w % 2 && word.size() > 3) word[word.size() / 2] = 'x';
      if (w % 3 == 2) word = randomWord(sampleRng, 2, 9);
      TokenTiming t;
      t.token = "\u2581" + word;
      t.startTime = w * kSeconds / 50;
      t.endTime = (w + 0.9) * kSeconds / 50;
      sampleTimings.push_back(t);
      sample += (w ? " " : "") + word;
    }
    const auto out = built->ctcTokenRescore(sample, sampleTimings, table, kSeconds / frames, 2.5f, 0.5, 0.6f);
    uint64_t matchesDigest = 14695981039346656037ull;
    digest(matchesDigest, out.text);
    for (const auto& r : out.replacements)
      digest(matchesDigest, r.originalWord + "->" + r.replacementWord.value_or(""));
    std::printf(
        "build: %d terms: %.1f ms CPU (%.2f us per term); forms digest %016llx, %zu replacements, "
        "matches digest %016llx\n",
        count, bestMs, bestMs * 1e3 / count, static_cast<unsigned long long>(formsDigest), out.replacements.size(),
        static_cast<unsigned long long>(matchesDigest));
  }
  return 0;
}
