// The piece vocabulary reader on long files, each beside the JSON library's plain parse of the
// same text: a list of small objects (refused: its first value is not text), a list of pieces
// and an object of id to piece (read). The reader's time should stay a small multiple of the
// plain parse's at every size: a ratio that grows with the file means the reader is not linear.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <functional>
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

std::string objectOfPieces(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i) text += ',';
    text += "\"" + std::to_string(i) + "\":\"\u2581piece" + std::to_string(i) + "\"";
  }
  return text + "}";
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

void read(benchmark::State& state, const std::function<std::string(int)>& make) {
  const std::string text = make(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(vornic::parsePieceVocabulary(text, vornic::PieceShapes::arrayOrObject, "vocab.json"));
  reportSize(state, text);
}

void parse(benchmark::State& state, const std::function<std::string(int)>& make) {
  const std::string text = make(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  reportSize(state, text);
}

void BM_ReaderReadsListOfPieces(benchmark::State& state) { read(state, listOfPieces); }
void BM_ReaderReadsObjectOfPieces(benchmark::State& state) { read(state, objectOfPieces); }
void BM_PlainParseListOfObjects(benchmark::State& state) { parse(state, listOfObjects); }
void BM_PlainParseListOfPieces(benchmark::State& state) { parse(state, listOfPieces); }
void BM_PlainParseObjectOfPieces(benchmark::State& state) { parse(state, objectOfPieces); }

}  // namespace

BENCHMARK(BM_ReaderRefusesListOfObjects)->ArgName("entries")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseListOfObjects)->ArgName("entries")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderReadsListOfPieces)->ArgName("entries")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseListOfPieces)->ArgName("entries")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderReadsObjectOfPieces)->ArgName("entries")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseObjectOfPieces)->ArgName("entries")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
