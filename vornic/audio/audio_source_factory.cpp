/*
 * Turns an audio file into a memory-mapped source of mono floats at the requested rate. Blocks are
 * read, mixed down, resampled when the rates differ and appended to a temporary raw file, so
 * memory use does not grow with the recording. After the last block the resampler's tail is
 * drained, and the file is mapped through the descriptor that wrote it. The temporary file is
 * given up to the caller only at the very end. Expected failures get their own wording where they
 * occur, and the outermost handler turns other standard exceptions into AudioSourceError.
 */
#include "vornic/audio/audio_source_factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vornic/audio/audio_file.h"
#include "vornic/audio/decimal_text.h"
#include "vornic/audio/down_mix.h"
#include "vornic/audio/resampler.h"
#include "vornic/core/private_temporary_file.h"

namespace vornic {

AudioSourceError AudioSourceError::failedToAllocateBuffer(const std::string& name, std::int64_t requestedFrames) {
  std::string lower = name;
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return processingFailed(fmt::format("Failed to allocate {} buffer ({} frames)", lower, requestedFrames));
}

namespace {

// Frames asked of each read. A frame has one value per channel, so a stereo block carries 32768
// values.
constexpr std::int64_t kInputBlockFrames = 16384;

// Builds a random UUID in upper-case hex. Four draws of 32 bits fill the 16 bytes, then six bits
// are overwritten with the fixed version and variant marks.
std::string newUUID() {
  std::random_device device;
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t r = device();
    std::memcpy(bytes + i, &r, 4);
  }
  // Keeps the low four bits and sets the high four to 4, so 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to binary 10, so 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

// A private file in the temporary folder; removed on any way out but success.
PrivateTemporaryFile makeTemporaryRawFile() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  // A missing or unusable temporary folder setting is not treated as an error; creating the file
  // in /tmp decides instead.
  if (ec) folder = "/tmp";
  return PrivateTemporaryFile::in(folder, "vornic-streaming-" + newUUID() + "-", ".raw");
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger("AudioSourceFactory") {}

AudioSourceFactory::DiskBackedSource AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                                              double targetSampleRate) const {
  // The steady clock keeps loadDuration right even if the system time is changed during the
  // conversion.
  const auto start = std::chrono::steady_clock::now();
  try {
    AudioFile audioFile(file);
    const AudioFormat inputFormat = audioFile.processingFormat();
    const AudioFormat outputFormat = AudioFormat::floatMono(targetSampleRate);

    // The optional lets the try block cover creation alone while the file object lives on to the
    // end of the outer try. When something throws later, it is destroyed during unwinding, before
    // the outer handler runs.
    std::optional<PrivateTemporaryFile> created;
    try {
      created.emplace(makeTemporaryRawFile());
    } catch (const std::filesystem::filesystem_error& e) {
      throw AudioSourceError::processingFailed(std::string("Failed to create temporary audio buffer: ") + e.what());
    }
    PrivateTemporaryFile& raw = *created;

    std::optional<Resampler> resampler;
    if (!outputFormat.isValid()) {
      throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                               "; failed to create converter");
    }
    // Equal rates need no resampler; the mixed samples are then appended unchanged.
    if (inputFormat.sampleRate != outputFormat.sampleRate) {
      try {
        resampler.emplace(inputFormat.sampleRate, outputFormat.sampleRate);
      } catch (const std::runtime_error&) {
        throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                 "; failed to create converter");
      }
    }
    logger.debug(fmt::format("Streaming conversion {}Hz×{}ch → {}Hz×{}ch", decimalText(inputFormat.sampleRate),
                             inputFormat.channelCount, decimalText(outputFormat.sampleRate), outputFormat.channelCount));

    std::int64_t written = 0;
    try {
      std::optional<AudioPCMBuffer> input;
      try {
        input.emplace(inputFormat, kInputBlockFrames);
      } catch (const std::exception&) {
        throw AudioSourceError::failedToAllocateBuffer("Input", kInputBlockFrames);
      }
      // 64-bit: rate ratios of long recordings must not overflow the frame arithmetic.
      const auto capacity = static_cast<std::int64_t>(
          std::ceil(outputFormat.sampleRate * static_cast<double>(kInputBlockFrames) / inputFormat.sampleRate));
      // Capacity is the output expected from one full block, rounded up: 44100 Hz to 16000 Hz
      // gives 16384 * 16000 / 44100 = 5944.3, so 5945. The minimum of 1024 takes over when the
      // output rate is below a sixteenth of the input rate.
      std::vector<float> output;
      try {
        output.reserve(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1024)));
      } catch (const std::exception&) {
        throw AudioSourceError::failedToAllocateBuffer("Output", capacity);
      }

      // Clearing keeps the vector's storage, so the next block reuses it. The count rises only
      // after the write has returned, and an empty output is skipped, which makes extra calls
      // harmless.
      auto flushOutput = [&] {
        if (!output.empty()) {
          raw.write(output.data(), output.size() * sizeof(float));
          written += static_cast<std::int64_t>(output.size());
          output.clear();
        }
      };
      while (true) {
        std::int64_t got = 0;
        try {
          got = audioFile.read(*input, kInputBlockFrames);
        } catch (const AudioFileError& e) {
          throw AudioSourceError::processingFailed("Failed while reading audio: " + e.errorDescription());
        }
        if (got == 0) break;
        // A read may deliver fewer frames than a full block, so n, and not the size of the buffer,
        // limits what is taken from mono.
        const auto n = static_cast<std::size_t>(got);
        const std::vector<float> mono = downMixToMono(*input);
        if (resampler) {
          try {
            resampler->process(mono.data(), n, output, static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1024)));
          } catch (const std::runtime_error& e) {
            throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + e.what());
          }
        } else {
          output.insert(output.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // Flushing every round keeps the output at about one block instead of letting it grow to
        // the whole recording.
        flushOutput();
      }
      // End of input: collect the tail the resampler still holds.
      if (resampler) {
        try {
          resampler->finish(output, flushOutput);
        } catch (const std::runtime_error& e) {
          throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + e.what());
        }
        // Writes whatever finish left in output after its own use of flushOutput.
        flushOutput();
      }
    } catch (const std::exception& e) {
      // Logged here to mark the stage that failed, then passed on unchanged to the outer handlers.
      logger.error(std::string("Streaming conversion failed before file mapping: ") + e.what());
      throw;
    }

    struct stat st {};
    // The size is only wanted for the log, so a failing fstat is ignored.
    if (::fstat(raw.descriptor(), &st) == 0) {
      logger.debug(fmt::format("Streaming audio temp file size={} bytes", static_cast<long long>(st.st_size)));
    }
    logger.debug(fmt::format("Streaming audio total samples={}", written));

    // Must come before raw.close(), since it maps through that descriptor. The mapping stays valid
    // once the descriptor is closed.
    DiskBackedAudioSampleSource source(raw.path(), raw.descriptor());
    raw.close();
    // A mismatch does not stop the call; readers get the count derived from the file's size, not
    // the tracked one.
    if (source.sampleCount() != written) {
      logger.warning(fmt::format("Mapped sample count mismatch (reported={}, tracked={}); continuing",
                                 source.sampleCount(), written));
    }
    // Placed after the last steps on the file that can fail: until this call an exception still
    // removes it, and from here on deleting it is up to the holder of the source.
    raw.keep();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return DiskBackedSource{std::move(source), seconds};
  } catch (const AudioSourceError&) {
    // Already worded for the caller, so it skips the general handler, which would add a second
    // prefix.
    throw;
  } catch (const std::exception& e) {
    const std::string message = std::string("Streaming audio source creation failed: ") + e.what();
    logger.error(message);
    throw AudioSourceError::processingFailed(message);
  }
}

}  // namespace vornic
