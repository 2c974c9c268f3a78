// Real forward transforms of the mel front end's sizes: FFTW3 (single precision) against
// KissFFT. The faster one is what AudioMelSpectrogram uses.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <vector>

namespace {

// Compares the cost of one real-to-complex transform in FFTW, under two planning modes, and in
// KissFFT, at lengths 400 and 512. All variants transform the same synthetic signal. Plans and
// buffers are set up before the timed loop and released after it, so planning time is not counted.
std::vector<float> signal(int n) {
  std::vector<float> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[i] = std::sin(0.01f * static_cast<float>(i)) + 0.1f * std::cos(0.37f * static_cast<float>(i));
  return x;
}

void fftwReal(benchmark::State& state, unsigned flags) {
  const int n = static_cast<int>(state.range(0));
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  // Planning comes before the input is filled, because FFTW_MEASURE overwrites both arrays while
  // it tries out algorithms.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, flags);
  const auto x = signal(n);
  for (auto _ : state) {
    // This copy is inside the timed loop, so it counts towards FFTW's figure.
    std::copy(x.begin(), x.end(), in);
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out[1][0]);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
}

void BM_FFTW_Estimate(benchmark::State& state) { fftwReal(state, FFTW_ESTIMATE); }
void BM_FFTW_Measure(benchmark::State& state) { fftwReal(state, FFTW_MEASURE); }

void BM_KissFFT(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  std::vector<float> in = signal(n);
  // A real transform has n/2 + 1 distinct bins: 201 for 400 and 257 for 512.
  std::vector<kiss_fft_cpx> out(static_cast<std::size_t>(n / 2 + 1));
  for (auto _ : state) {
    kiss_fftr(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out[1].r);
  }
  kiss_fftr_free(cfg);
}

}  // namespace

BENCHMARK(BM_FFTW_Estimate)->Arg(400)->Arg(512);
BENCHMARK(BM_FFTW_Measure)->Arg(400)->Arg(512);
BENCHMARK(BM_KissFFT)->Arg(400)->Arg(512);
BENCHMARK_MAIN();
