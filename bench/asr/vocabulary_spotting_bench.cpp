// Keyword spotting cost: 1,000 vocabulary terms over 10 minutes of CTC log-probabilities on
// one core (realtime_x = seconds of audio per second of spotting), and tokenizer throughput.
//
//   bench_vocabulary_spotting [runs]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fixture_ctc_spotter.h"
#include "tests/support/temp_dir.h"
#include "vornic/asr/vocabulary/bpe_tokenizer.h"
#include "vornic/asr/vocabulary/ctc_keyword_spotter.h"

using namespace vornic;
using Clock = std::chrono::steady_clock;

namespace {

// Times keyword spotting over a synthetic table of log-probabilities, then tokenizer encoding of
// random words. One seeded generator feeds the table, the term ids and the words in that order, so
// an added draw changes all the input after it. The spotter is handed the finished table, and the
// tokenizer is built from JSON assembled in memory. Both parts keep the fastest of their runs,
// measured from a start point taken after the input is ready.
double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Peaked frames like a trained CTC head's: mostly blank, now and then one piece.
CtcLogProbTable makeTable(int frames, int vocabulary, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_int_distribution<int> piece(0, vocabulary - 1);
  // One column more than the vocabulary: the last index, equal to vocabulary, is the blank.
  CtcLogProbTable raw(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(vocabulary) + 1));
  for (auto& row : raw) {
    for (float& v : row) v = noise(rng);
    // About one frame in three peaks on a random piece, the others on the blank. Adding 12 to unit
    // noise lets the peak dominate after the softmax: e^12 is about 163,000, against roughly 1,700
    // for the other 1,024 entries together, so the peak gets about 0.99.
    row[rng() % 3 == 0 ? static_cast<size_t>(piece(rng)) : static_cast<size_t>(vocabulary)] += 12.0f;
  }
  return CtcKeywordSpotter::applyLogSoftmax(raw, vocabulary, 1.0f, 0.0f);
}

// Letters, then every letter pair merged, then common trigrams: a few hundred merge rules.
std::string syntheticTokenizer() {
  nlohmann::json vocab = nlohmann::json::object();
  nlohmann::json merges = nlohmann::json::array();
  int id = 0;
  vocab["<unk>"] = id++;
  vocab["\u2581"] = id++;
  for (char a = 'a'; a <= 'z'; ++a) vocab[std::string(1, a)] = id++;
  for (char a = 'a'; a <= 'z'; ++a) {
    merges.push_back(std::string("\u2581 ") + a);
    vocab["\u2581" + std::string(1, a)] = id++;
  }
  // Each joined pair goes into the vocabulary along with its rule, so that a merge result has an
  // id. The 676 pairs follow 26 marker rules, which makes 702 rules and ids 0 to 729. BPE ranks
  // rules by list position, so the marker rules take precedence.
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) {
      merges.push_back(std::string(1, a) + " " + b);
      vocab[std::string(1, a) + b] = id++;
    }
  return nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, which is raised to 1, so the timing loops run at least once
  // and best gets a real value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  constexpr double kAudioSeconds = 600;
  constexpr double kFrameDuration = 15.0 / 188;
  // 600 s at 188 frames per 15 s comes to about 7,520 frames; the cast drops any fraction.
  const int frames = static_cast<int>(kAudioSeconds / kFrameDuration);
  constexpr int kVocabulary = 1024;
  constexpr int kTerms = 1000;

  std::mt19937 rng(2026);
  const CtcLogProbTable table = makeTable(frames, kVocabulary, rng);
  CustomVocabularyContext vocab;
  // Both bounds are inclusive, so the upper one stops short of the blank index and no term
  // contains a blank.
  std::uniform_int_distribution<int> length(3, 12), piece(0, kVocabulary - 1);
  long long tokens = 0;
  for (int t = 0; t < kTerms; ++t) {
    std::vector<int> ids(static_cast<size_t>(length(rng)));
    for (int& id : ids) id = piece(rng);
    tokens += static_cast<long long>(ids.size());
    vocab.terms.emplace_back("term" + std::to_string(t), 10.0f, std::nullopt, std::nullopt, ids);
  }

  testing::TempDir dir("vornic-spot-bench");
  testing::writeFixtureCtcSpotterRepository(dir.path());
  const CtcKeywordSpotter spotter(CtcModels::loadDirect(dir.path()), kVocabulary);

  double best = 1e30;
  size_t detections = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    const auto result = spotter.spotKeywordsFromLogProbs(table, kFrameDuration, vocab);
    best = std::min(best, seconds(start));
    detections = result.detections.size();
  }
  // The target of 600 means one second or less for the 600 seconds of audio.
  std::printf("spotting: %d terms (%lld tokens) x %d frames: %.3f s, realtime_x %.0f (target >= 600), %zu detections\n",
              kTerms, tokens, frames, best, kAudioSeconds / best, detections);

  const auto tokenizer = BpeTokenizer::fromJSON(syntheticTokenizer());
  std::vector<std::string> words;
  std::uniform_int_distribution<int> letters(3, 12), letter(0, 25);
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    for (int k = letters(rng); k > 0; --k) w += static_cast<char>('a' + letter(rng));
    words.push_back(w);
  }
  best = 1e30;
  size_t produced = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    // Reset in each run, so the printed id count covers one pass over the words.
    produced = 0;
    for (const auto& w : words) produced += tokenizer->encode(w).size();
    best = std::min(best, seconds(start));
  }
  std::printf("tokenizer: %zu words (%zu ids, %zu merge rules) in %.3f s: %.0f words/s\n", words.size(), produced,
              tokenizer->merges().size(), best, static_cast<double>(words.size()) / best);
  return 0;
}
