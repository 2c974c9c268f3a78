/*
 * Makes sine tones in memory, writes them to audio files through libsndfile, and finds the
 * strongest frequency in a signal. sineSamples is the one generator: sine fills in a spec for it,
 * and writeSineFile hands its output to the encoder, so both start from the same samples.
 * peakFrequency works the other way, scoring candidate frequencies with goertzelPower.
 */
#include "tests/support/audio_fixtures.h"

#include <sndfile.h>

#include <cmath>
#include <algorithm>

namespace vornic::testing {

std::vector<float> sineSamples(const SineSpec& spec) {
  std::vector<float> out(static_cast<std::size_t>(spec.frames) * static_cast<std::size_t>(spec.channels));
  for (std::int64_t i = 0; i < spec.frames; ++i) {
    for (int c = 0; c < spec.channels; ++c) {
      const double f = spec.frequency;
      // Frames are interleaved: with two channels, frame 3 fills elements 6 and 7. The phase comes
      // from the frame index, not a running sum, so rounding errors don't build up over long
      // tones.
      out[static_cast<std::size_t>(i) * spec.channels + c] =
          spec.amplitude * static_cast<float>(std::sin(2.0 * M_PI * f * static_cast<double>(i) / spec.sampleRate));
    }
  }
  return out;
}

std::vector<float> sine(double frequency, double sampleRate, std::int64_t count, float amplitude) {
  // The channel count keeps its default of 1, so frames equals the number of samples returned.
  SineSpec spec;
  spec.sampleRate = sampleRate;
  spec.frames = count;
  spec.frequency = frequency;
  spec.amplitude = amplitude;
  return sineSamples(spec);
}

bool writeSineFile(const std::filesystem::path& path, const SineSpec& spec, AudioFileKind kind) {
  int format = 0;
  switch (kind) {
    case AudioFileKind::wavPCM16: format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    case AudioFileKind::wavPCM24: format = SF_FORMAT_WAV | SF_FORMAT_PCM_24; break;
    case AudioFileKind::wavPCM32: format = SF_FORMAT_WAV | SF_FORMAT_PCM_32; break;
    case AudioFileKind::wavFloat: format = SF_FORMAT_WAV | SF_FORMAT_FLOAT; break;
    case AudioFileKind::wavDouble: format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE; break;
    case AudioFileKind::wavPCMU8: format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8; break;
    case AudioFileKind::flac16: format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
    case AudioFileKind::oggVorbis: format = SF_FORMAT_OGG | SF_FORMAT_VORBIS; break;
    case AudioFileKind::oggOpus: format = SF_FORMAT_OGG | SF_FORMAT_OPUS; break;
    case AudioFileKind::aiff16: format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16; break;
    case AudioFileKind::caf16: format = SF_FORMAT_CAF | SF_FORMAT_PCM_16; break;
    case AudioFileKind::mp3: format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III; break;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(spec.sampleRate);
  info.channels = spec.channels;
  info.format = format;
  // A rejected combination returns here, before sf_open can create anything at the path.
  if (!sf_format_check(&info)) return false;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  const std::vector<float> samples = sineSamples(spec);
  // Counts frames, not floats: 16000 stereo frames consume 32000 elements.
  const sf_count_t written = sf_writef_float(file, samples.data(), spec.frames);
  sf_close(file);
  return written == spec.frames;
}

namespace {
// Power of one frequency by the Goertzel recurrence.
double goertzelPower(const std::vector<float>& samples, double frequency, double sampleRate) {
  const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / sampleRate);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = static_cast<double>(x) + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude from the last two states, without complex arithmetic. It isn't scaled by
  // length, so compare results only over the same samples.
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}
}  // namespace

double peakFrequency(const std::vector<float>& samples, double sampleRate, double lowHz, double highHz) {
  if (highHz <= 0) highHz = sampleRate / 2.0;
  double bestF = lowHz;
  // Below zero so that silence, where every power is 0, still selects the first candidate, lowHz.
  double bestP = -1;
  // Coarse scan in 10 Hz steps, then 1 Hz steps around the best.
  for (double f = lowHz; f <= highHz; f += 10.0) {
    const double p = goertzelPower(samples, f, sampleRate);
    if (p > bestP) bestP = p, bestF = f;
  }
  const double centre = bestF;
  // A centre of 440 is searched from 430 to 450, clamped to the caller's range. bestP carries
  // over, so a candidate must beat the coarse winner.
  for (double f = std::max(lowHz, centre - 10.0); f <= std::min(highHz, centre + 10.0); f += 1.0) {
    const double p = goertzelPower(samples, f, sampleRate);
    if (p > bestP) bestP = p, bestF = f;
  }
  return bestF;
}

}  // namespace vornic::testing
