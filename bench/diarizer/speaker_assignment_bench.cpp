// assignSpeaker against 1,000 stored speakers beside a bare loop computing the same cosine
// distances over the same 1,000 vectors. Target: within 1.5x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "bench/alternating_median.h"
#include "vornic/diarizer/speaker/speaker_manager.h"
#include "vornic/diarizer/speaker/speaker_utilities.h"

namespace {

using namespace vornic;

// Must stay above 500, since the fixture builds both probes from vectors[500].
constexpr size_t kSpeakers = 1000;
constexpr size_t kDim = 256;

std::vector<float> randomUnit(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  float s = 0;
  for (float& x : v) {
    x = normal(rng);
    s += x * x;
  }
  // Scaling waits until s holds the full sum of squares, so the result has length 1 up to
  // rounding.
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

// A unit vector at cosine distance d from `base` (random vectors of this size are nearly
// orthogonal, so mixing with one gives the distance closely enough).
std::vector<float> near(const std::vector<float>& base, float d, std::mt19937& rng) {
  auto other = randomUnit(rng);
  // For d = 0.7, c is 0.3 and s about 0.954. Since c² + s² = 1, the mix keeps a length near 1 as
  // long as the two vectors are nearly orthogonal. d must lie in 0 to 2, or the square root is
  // NaN.
  const float c = 1 - d, s = std::sqrt(1 - c * c);
  std::vector<float> v(kDim);
  for (size_t i = 0; i < kDim; ++i) v[i] = c * base[i] + s * other[i];
  return v;
}

// Holds the same embeddings twice, as plain vectors for the bare loop and as speakers in the
// database, so both sides compare against equal data.
struct Fixture {
  std::vector<std::vector<float>> vectors;
  std::unique_ptr<SpeakerManager> db;
  std::vector<float> joinProbe;  // joins speaker 500 without folding in (0.56 < d < 0.84)
  std::vector<float> foldProbe;  // joins and folds in (d < 0.56)

  Fixture() {
    AppLogger::setSystemLogLevel(AppLogger::Level::fault);  // no per-call syslog traffic
    // The fixed seed repeats the same speakers and probes on each run; adding a draw before the
    // probes changes them.
    std::mt19937 rng(7);
    db = std::make_unique<SpeakerManager>(0.84f, 0.56f, 1.0f, 2.0f);
    std::vector<std::shared_ptr<Speaker>> seed;
    for (size_t i = 0; i < kSpeakers; ++i) {
      vectors.push_back(randomUnit(rng));
      // Ids start at 1, so vectors[500] is stored under id "501", and no two seeds share an id.
      auto s = std::make_shared<Speaker>(std::to_string(i + 1), std::nullopt, vectors.back(), 1.0f);
      for (int k = 0; k < 20; ++k) s->rawEmbeddings.emplace_back(UUID(), vectors.back(), std::chrono::system_clock::now());
      seed.push_back(std::move(s));
    }
    db->initializeKnownSpeakers(seed, SpeakerInitializationMode::skip, false);
    joinProbe = near(vectors[500], 0.7f, rng);
    foldProbe = near(vectors[500], 0.3f, rng);
  }
};

// Built on the first call and then shared, so whatever assignSpeaker changes in the database
// carries over into later measurements.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Keeps only the smallest distance, not whose it is; with no vectors it returns infinity.
float bareNearest(const Fixture& f, const std::vector<float>& probe) {
  float best = std::numeric_limits<float>::infinity();
  for (const auto& v : f.vectors) best = std::min(best, SpeakerUtilities::cosineDistance(probe, v));
  return best;
}

void BM_AssignJoin(benchmark::State& state) {
  // Fetched before the loop so that building the fixture is not timed.
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.db->assignSpeaker(f.joinProbe, 1.0f));
}
void BM_AssignFoldIn(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.db->assignSpeaker(f.foldProbe, 1.0f));
}
void BM_BareLoop(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(bareNearest(f, f.joinProbe));
}
BENCHMARK(BM_AssignJoin);
BENCHMARK(BM_AssignFoldIn);
BENCHMARK(BM_BareLoop);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& f = fixture();
  std::printf("\nassignSpeaker over %zu speakers against a bare cosine-distance loop (target: within 1.5x)\n", kSpeakers);
  for (auto [name, probe] : {std::pair{"join", &f.joinProbe}, std::pair{"join + fold-in", &f.foldProbe}}) {
    // Both sides get the same probe within one call, so the printed ratio does not depend on the
    // separately run benchmarks above.
    auto [assign, bare] = vornic::bench::alternatingMedianMicros([&] { benchmark::DoNotOptimize(f.db->assignSpeaker(*probe, 1.0f)); },
                                       [&] { benchmark::DoNotOptimize(bareNearest(f, *probe)); }, 31, 200);
    std::printf("%-16s assignSpeaker %8.2f us  bare loop %8.2f us  ratio %.2fx\n", name, assign, bare, assign / bare);
  }
  return 0;
}
