// The piece vocabulary reader on a file that is a list of many small objects (refused: its
// first value is not text) and on a list of as many pieces (read), each beside the JSON
// library's plain parse of the same text. The reader's time should stay a small multiple of
// the plain parse's at every size: a ratio that grows with the list means the reader is not
// linear.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "vornic/asr/parakeet/piece_vocabulary.h"

namespace {

// About 30 bytes an entry: 160,000 entries make some 4.8 MB.
std::string listOfObjects(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(100000 + i) + R"(,"piece":"abcd"})";
  }
  return text + "]";
}

std::string listOfPieces(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i) text += ',';
    text += "\"\u2581piece" + std::to_string(i) + "\"";
  }
  return text + "]";
}

void reportSize(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_ReaderRefusesListOfObjects(benchmark::State& state) {
  const std::string text = listOfObjects(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    try {
      vornic::parsePieceVocabulary(text, vornic::PieceShapes::arrayOrObject, "vocab.json");
      state.SkipWithError("accepted");
      break;
    } catch (const vornic::PieceVocabularyError& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
  reportSize(state, text);
}

void BM_PlainParseListOfObjects(benchmark::State& state) {
  const std::string text = listOfObjects(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  reportSize(state, text);
}

void BM_ReaderReadsListOfPieces(benchmark::State& state) {
  const std::string text = listOfPieces(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(vornic::parsePieceVocabulary(text, vornic::PieceShapes::arrayOrObject, "vocab.json"));
  reportSize(state, text);
}

void BM_PlainParseListOfPieces(benchmark::State& state) {
  const std::string text = listOfPieces(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  reportSize(state, text);
}

}  // namespace

BENCHMARK(BM_ReaderRefusesListOfObjects)->ArgName("objects")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseListOfObjects)->ArgName("objects")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderReadsListOfPieces)->ArgName("pieces")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseListOfPieces)->ArgName("pieces")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
