#pragma once
// Test audio generated on the spot: sine tones written with libsndfile in the encodings and
// containers the converters must read.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vornic::testing {

enum class AudioFileKind { wavPCM16, wavPCM24, wavPCM32, wavFloat, wavDouble, wavPCMU8, flac16, oggVorbis, oggOpus, aiff16, caf16, mp3 };

struct SineSpec {
  double sampleRate = 16000.0;
  int channels = 1;
  std::int64_t frames = 16000;
  double frequency = 440.0;  // every channel carries the same tone
  float amplitude = 0.5f;
};

// Interleaved samples of the tone.
std::vector<float> sineSamples(const SineSpec& spec);
// Mono tone, convenience for in-memory tests.
std::vector<float> sine(double frequency, double sampleRate, std::int64_t count, float amplitude = 0.5f);

// Writes the tone to `path` in the given container/encoding. Returns false when the installed
// libsndfile cannot write that kind (tests then skip it).
bool writeSineFile(const std::filesystem::path& path, const SineSpec& spec, AudioFileKind kind = AudioFileKind::wavPCM16);

// Frequency (Hz) of the strongest spectral line of a mono signal, by a direct DFT scan in
// 1 Hz steps between lowHz and highHz (slow, meant for short test signals).
double peakFrequency(const std::vector<float>& samples, double sampleRate, double lowHz = 20.0, double highHz = 0.0);

}  // namespace vornic::testing
