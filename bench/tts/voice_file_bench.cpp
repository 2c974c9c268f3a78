// Reading a Kokoro voice file that is a list of many small objects (it holds no vector), beside
// the JSON library's plain parse of the same text. The reader's time should stay a small
// multiple of the plain parse's at every size: a ratio that grows with the list means the
// reader is not linear.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "vornic/tts/kokoro/voice_embeddings.h"

namespace {

namespace fs = std::filesystem;

// About 30 bytes an entry: 160,000 entries make some 4.8 MB.
std::string listOfObjects(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(100000 + i) + R"(,"value":0.25})";
  }
  return text + "]";
}

void BM_VoiceReaderListOfObjects(benchmark::State& state) {
  const std::string text = listOfObjects(static_cast<int>(state.range(0)));
  const fs::path file = fs::temp_directory_path() / ("vornic-voice-bench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file, std::ios::binary) << text;
  for (auto _ : state) {
    vornic::KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting();
    auto payload = vornic::KokoroSynthesizer::cachedVoiceEmbeddingPayload("bench", {file});
    benchmark::DoNotOptimize(payload.json.size());
  }
  fs::remove(file);
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_PlainParseListOfObjects(benchmark::State& state) {
  const std::string text = listOfObjects(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_VoiceReaderListOfObjects)->ArgName("objects")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParseListOfObjects)->ArgName("objects")->Arg(20000)->Arg(160000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
