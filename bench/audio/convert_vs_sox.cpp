// Converts a 10-minute 44.1 kHz stereo 16-bit WAV to 16 kHz mono floats with AudioConverter
// (whole file in memory) and AudioSourceFactory (streamed to a mapped file), and with
// `sox in.wav -r 16000 -c 1 -t f32 out.raw` in the same run. Prints the times and ratios.
// Usage: bench_audio_convert_vs_sox [minutes]   (default 10)
#include <spawn.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vornic/audio/audio_converter.h"
#include "vornic/audio/audio_source_factory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool writeTestFile(const fs::path& path, double minutes) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  const auto total = static_cast<long long>(minutes * 60 * 44100);
  std::vector<float> block(2 * 44100);
  unsigned seed = 12345;
  for (long long done = 0; done < total;) {
    const long long n = std::min<long long>(44100, total - done);
    for (long long i = 0; i < n; ++i) {
      const double t = static_cast<double>(done + i) / 44100.0;
      seed = seed * 1664525u + 1013904223u;
      const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.05f;
      block[2 * i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * t)) + noise;
      block[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 1250 * t)) - noise;
    }
    sf_writef_float(file, block.data(), n);
    done += n;
  }
  sf_close(file);
  return true;
}

// Runs sox without a shell; returns seconds, or a negative value when it cannot run.
double runSox(const fs::path& in, const fs::path& out) {
  std::vector<std::string> args = {"sox", in.string(), "-r", "16000", "-c", "1", "-t", "f32", out.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const fs::path dir = fs::temp_directory_path() / ("vornic-bench-convert-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "in.wav";
  if (!writeTestFile(wav, minutes)) {
    std::fprintf(stderr, "cannot write %s\n", wav.c_str());
    return 1;
  }
  std::printf("input: %.1f min, 44.1 kHz stereo 16-bit WAV (%.1f MB)\n", minutes, fs::file_size(wav) / 1e6);

  // Warm the page cache so every contender reads from memory.
  (void)runSox(wav, dir / "warm.raw");

  vornic::AudioConverter converter;
  double best = 1e9;
  std::size_t count = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    count = converter.resampleAudioFile(wav).size();
    best = std::min(best, secondsSince(start));
  }
  double bestFactory = 1e9;
  std::int64_t factoryCount = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto made = vornic::AudioSourceFactory().makeDiskBackedSource(wav, 16000);
    bestFactory = std::min(bestFactory, secondsSince(start));
    factoryCount = made.source.sampleCount();
    made.source.cleanup();
  }
  double bestSox = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t = runSox(wav, dir / "out.raw");
    if (t < 0) {
      bestSox = -1;
      break;
    }
    bestSox = std::min(bestSox, t);
  }

  // The in-memory result must be faulted in page by page; on some virtual machines that alone
  // is a large share of the converter's time, so it is measured on its own for comparison.
  double bestTouch = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    std::vector<float> touch;
    touch.reserve(count);
    touch.resize(count, 1.0f);
    bestTouch = std::min(bestTouch, secondsSince(start));
  }

  std::printf("AudioConverter.resampleAudioFile:     %.3f s (%zu samples)\n", best, count);
  std::printf("  (for comparison, filling a fresh result-sized buffer alone: %.3f s)\n", bestTouch);
  std::printf("AudioSourceFactory.makeDiskBacked:    %.3f s (%lld samples)\n", bestFactory, static_cast<long long>(factoryCount));
  if (bestSox > 0) {
    std::printf("sox -r 16000 -c 1 -t f32:             %.3f s (%lld samples)\n", bestSox,
                static_cast<long long>(fs::file_size(dir / "out.raw") / 4));
    std::printf("ratio converter / sox: %.2f   factory / sox: %.2f   (target: <= 1.00)\n", best / bestSox,
                bestFactory / bestSox);
  } else {
    std::printf("sox: not available (install Debian's sox)\n");
  }
  fs::remove_all(dir);
  return 0;
}
