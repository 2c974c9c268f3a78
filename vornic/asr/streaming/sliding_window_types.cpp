/*
 * Builds the settings and errors of live sliding-window recognition and checks that the settings
 * give usable windows. Durations are kept in seconds and turned into sample counts by one
 * conversion, which validation runs on the chunk and both contexts before it compares them.
 * Constructors accept whatever they are given, so validation has to run before window positions
 * are computed. Failures are built through named factories, which pair a readable description with
 * a bare payload that the log form prints later.
 */
#include "vornic/asr/streaming/sliding_window_types.h"

#include <cmath>
#include <limits>

#include "vornic/audio/decimal_text.h"

namespace vornic {

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunk, double hypothesis, double left, double right,
                                               double minContext, double threshold)
    : chunkSeconds(chunk),
      hypothesisChunkSeconds(hypothesis),
      leftContextSeconds(left),
      rightContextSeconds(right),
      minContextForConfirmation(minContext),
      confirmationThreshold(threshold) {}

// The hypothesis length is half the chunk, capped at one second: a 1.5 s chunk gives 0.75 s, a 15
// s chunk gives 1.0 s. A 15 s chunk at threshold 0.85 therefore does not compare equal to
// defaultConfig(), whose hypothesis length is 2.0 s.
SlidingWindowAsrConfig::SlidingWindowAsrConfig(double threshold, double chunkDuration)
    : SlidingWindowAsrConfig(chunkDuration, std::min(chunkDuration * 0.5, 1.0), 10.0, 2.0, 10.0, threshold) {}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
  // These six values repeat the member initialisers in the header, so a default-constructed config
  // compares equal to this one; change both together. The static is built on the first call, and
  // the returned reference stays valid until the program shuts down.
  static const SlidingWindowAsrConfig config(15.0, 2.0, 10.0, 2.0, 10.0, 0.85);
  return config;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
  static const SlidingWindowAsrConfig config(11.0, 1.0, 2.0, 2.0, 10.0, 0.80);
  return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  // The arguments swap places here. Both are doubles, so the compiler would not notice a mix-up.
  return SlidingWindowAsrConfig(confirmationThreshold, chunkDuration);
}

int64_t SlidingWindowAsrConfig::sampleCount(double seconds) const {
  // The range is tested on the double, before the cast, because casting a value that int64 cannot
  // hold is undefined behaviour.
  const double samples = seconds * asrConfig().sampleRate;
  // 2^63 is the first double outside int64; -2^63 itself still fits.
  if (!std::isfinite(samples) || samples >= 0x1p63 || samples < -0x1p63)
    throw SlidingWindowAsrError::invalidConfiguration("duration " + decimalText(seconds) +
                                                      "s is not a usable sample count");
  // At 16,000 samples a second, 0.0001 s is 1.6 samples and becomes 1, while 0.00005 s is 0.8 and
  // becomes 0.
  return static_cast<int64_t>(samples);
}

void SlidingWindowAsrConfig::validateForStreaming() const {
  // Converts one field and, on failure, replaces the error with one that names the field, since
  // sampleCount() knows just the number.
  auto checked = [this](const char* name, double seconds) {
    try {
      return sampleCount(seconds);
    } catch (const SlidingWindowAsrError&) {
      throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " " + decimalText(seconds) +
                                                        "s is not a usable sample count");
    }
  };
  const int64_t chunk = checked("chunkSeconds", chunkSeconds);
  const int64_t left = checked("leftContextSeconds", leftContextSeconds);
  const int64_t right = checked("rightContextSeconds", rightContextSeconds);
  if (chunk < 1)
    throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds " + decimalText(chunkSeconds) +
                                                      "s is less than one sample");
  if (left < 0)
    throw SlidingWindowAsrError::invalidConfiguration("leftContextSeconds " + decimalText(leftContextSeconds) +
                                                      "s is negative");
  if (right < 0)
    throw SlidingWindowAsrError::invalidConfiguration("rightContextSeconds " + decimalText(rightContextSeconds) +
                                                      "s is negative");
  // Window ends are computed as position + chunk + right context; keep far from overflow.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 4;
  // The order matters: with negatives already refused and each count held to a quarter of the
  // int64 range, the sum reaches at most three quarters of it and cannot overflow.
  if (chunk > limit || left > limit || right > limit || chunk + left + right > limit)
    throw SlidingWindowAsrError::invalidConfiguration("window of " + decimalText(chunkSeconds) + "s + " +
                                                      decimalText(leftContextSeconds) + "s + " +
                                                      decimalText(rightContextSeconds) + "s is too long");
  // Not converted to samples here, so being finite is the sole demand; zero and negative values
  // pass.
  if (!std::isfinite(minContextForConfirmation))
    throw SlidingWindowAsrError::invalidConfiguration("minContextForConfirmation is not finite");
}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
  std::vector<std::string> out;
  out.reserve(tokenTimings.size());
  for (const auto& timing : tokenTimings) out.push_back(timing.token);
  return out;
}

namespace {
std::string describeUnderlying(const std::exception_ptr& underlying) { return describe(underlying); }
}  // namespace

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  std::string name(audioSourceName(source));
  SlidingWindowAsrError error(Kind::streamAlreadyExists, "A stream already exists for source: " + name, name);
  error.source_ = source;
  return error;
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
  // The text is taken before the pointer is moved into the error below.
  std::string text = describeUnderlying(underlying);
  SlidingWindowAsrError error(Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + text, text);
  error.underlying_ = std::move(underlying);
  return error;
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
  std::string text = describeUnderlying(underlying);
  SlidingWindowAsrError error(Kind::audioConversionFailed, "Audio conversion failed: " + text, text);
  error.underlying_ = std::move(underlying);
  return error;
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
  std::string text = describeUnderlying(underlying);
  SlidingWindowAsrError error(Kind::modelProcessingFailed, "Model processing failed: " + text, text);
  error.underlying_ = std::move(underlying);
  return error;
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& message) {
  return SlidingWindowAsrError(Kind::invalidConfiguration, "Invalid configuration: " + message, message);
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return SlidingWindowAsrError(Kind::modelsNotLoaded, "ASR models have not been loaded", {});
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return SlidingWindowAsrError(Kind::bufferOverflow, "Audio buffer overflow occurred", {});
}

// Payloads are printed bare, except that invalidConfiguration puts its message in quotes, as in
// invalidConfiguration("minContextForConfirmation is not finite").
std::string SlidingWindowAsrError::caseDescription() const {
  switch (kind_) {
    case Kind::streamAlreadyExists: return "streamAlreadyExists(" + message_ + ")";
    case Kind::audioBufferProcessingFailed: return "audioBufferProcessingFailed(" + message_ + ")";
    case Kind::audioConversionFailed: return "audioConversionFailed(" + message_ + ")";
    case Kind::modelProcessingFailed: return "modelProcessingFailed(" + message_ + ")";
    case Kind::invalidConfiguration: return "invalidConfiguration(\"" + message_ + "\")";
    case Kind::modelsNotLoaded: return "modelsNotLoaded";
    case Kind::bufferOverflow: return "bufferOverflow";
  }
  return "unknown";
}

}  // namespace vornic
