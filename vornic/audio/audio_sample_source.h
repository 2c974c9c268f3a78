#pragma once
// Random-access providers of mono 32-bit float samples, so long recordings can be read one
// window at a time instead of being held in memory whole.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace vornic {

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  virtual std::int64_t sampleCount() const = 0;
  // Copies min(count, sampleCount - offset) samples starting at offset (a negative offset
  // counts as 0) to the start of destination; elements past those stay as they were. Nothing
  // is copied for count <= 0 or an offset at or past the end. The sources below never fail;
  // others may throw.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  std::vector<float> samples;
};

// Samples in a raw file of native-endian floats, memory-mapped read-only so that only the
// windows that are copied get paged in. Copies share the mapping and the file; the mapping
// lives until the last copy is gone, and cleanup() deletes the file.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  // Maps the file; sampleCount is its byte length / 4. Throws std::system_error when the
  // file cannot be opened or mapped. An empty file gives an empty source.
  explicit DiskBackedAudioSampleSource(const std::filesystem::path& fileURL);
  // Maps the file through a descriptor the caller holds open for reading (it stays open), so
  // the file mapped is the one written, whatever happens to its name meanwhile.
  DiskBackedAudioSampleSource(const std::filesystem::path& fileURL, int descriptor);

  std::int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  const std::filesystem::path& fileURL() const { return fileURL_; }
  static constexpr std::int64_t floatStride = 4;
  // The mapped bytes (nullptr for an empty file).
  const float* mappedData() const;

  // Deletes the file; a file that is already gone is no failure. The source must not be read
  // afterwards by anyone who expects the file to exist (the mapping itself stays readable).
  void cleanup() const;

 private:
  struct Mapping;
  void mapDescriptor(int fd);
  std::shared_ptr<const Mapping> mapping_;
  std::filesystem::path fileURL_;
  std::int64_t sampleCount_ = 0;
};

// How the toolkit's engines read a source: one of the two above directly, any other (the
// caller's own) as caller code (ExitRule::CallerCode), which may wait for the thread that exits.
std::int64_t sampleCountOf(const AudioSampleSource& source);
void copySamplesFrom(const AudioSampleSource& source, float* destination, std::int64_t offset, std::int64_t count);

}  // namespace vornic
