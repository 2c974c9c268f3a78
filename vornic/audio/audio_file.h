#pragma once
// Reading audio files of every format the installed libsndfile reads (WAV in all PCM and
// float encodings, FLAC, Ogg Vorbis and Opus, AIFF, CAF, MP3 ...), in chunks, as
// non-interleaved 32-bit floats at the file's own rate and channel count.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vornic/audio/audio_format.h"
#include "vornic/core/error.h"

struct SF_INFO;  // libsndfile's header record

namespace vornic {

// An audio file that cannot be opened or read. The description names the file and the reason.
class AudioFileError : public Error {
 public:
  enum class Kind { openFailed, readFailed };
  AudioFileError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class AudioFile {
 public:
  // The sample rates a header may give. Speech is recorded at 8 kHz and more, and the oldest
  // formats go down to 4 kHz: a rate below 1 kHz is a damaged header, and would turn each
  // sample read into more than 16 at 16 kHz. At the top, audio interfaces reach 768 kHz and
  // ultrasound recorders 1 MHz.
  static constexpr int kMinSampleRate = 1000;
  static constexpr int kMaxSampleRate = 1000000;

  // Opens for reading; throws AudioFileError when the file is missing, not audio, in a format
  // the library cannot decode, or declares no channels, more than 1,024, or a sample rate
  // outside kMinSampleRate..kMaxSampleRate.
  explicit AudioFile(const std::filesystem::path& path);
  // Reads from a descriptor already open for reading (positioned at the file's start) and
  // closes it with the file, also when opening fails. `path` only names it in messages.
  AudioFile(int fd, const std::filesystem::path& path);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;
  AudioFile(AudioFile&&) noexcept;
  AudioFile& operator=(AudioFile&&) noexcept;

  const std::filesystem::path& path() const { return path_; }
  // Non-interleaved Float32 at the file's rate and channel count.
  const AudioFormat& processingFormat() const { return processingFormat_; }
  // Frames the header declares (never negative).
  std::int64_t length() const { return length_; }
  std::int64_t framePosition() const { return position_; }

  // Reads up to `frames` frames (capped by the buffer's capacity) into a buffer in the
  // processing format, sets its frame length and returns it; 0 at the end of the file.
  // Throws AudioFileError on a read error or a buffer of another format.
  std::int64_t read(AudioPCMBuffer& buffer, std::int64_t frames);

 private:
  struct Impl;
  void takeHeader(const SF_INFO& info);
  std::filesystem::path path_;
  AudioFormat processingFormat_;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornic
