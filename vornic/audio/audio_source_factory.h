#pragma once
// Makes sample sources for long recordings: the file is converted block by block into a
// private temporary raw file that is then memory-mapped.
#include <cstdint>
#include <filesystem>
#include <string>

#include "vornic/audio/audio_sample_source.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/error.h"

namespace vornic {

class AudioSourceError : public Error {
 public:
  enum class Kind { processingFailed };
  static AudioSourceError processingFailed(std::string message) {
    return AudioSourceError(Kind::processingFailed, std::move(message));
  }
  // "Failed to allocate input buffer (16384 frames)"; the name is written in lower case.
  static AudioSourceError failedToAllocateBuffer(const std::string& name, std::int64_t requestedFrames);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  AudioSourceError(Kind kind, std::string message)
      : Error("Processing failed: " + message), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

struct AudioSourceFactory {
  struct DiskBackedSource {
    DiskBackedAudioSampleSource source;
    double loadDuration = 0;  // seconds the conversion took
  };

  AudioSourceFactory();

  // Converts the file (any format libsndfile reads) to mono floats at targetSampleRate in a
  // temporary file "vornic-streaming-<UUID>.raw" in the temporary folder, created private
  // (0600, exclusive) and removed again on any failure. The caller calls cleanup() when done.
  DiskBackedSource makeDiskBackedSource(const std::filesystem::path& file, double targetSampleRate = 16000.0) const;

  AppLogger logger;
};

}  // namespace vornic
