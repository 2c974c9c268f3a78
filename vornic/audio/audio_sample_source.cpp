/*
 * Serves clamped ranges of mono float samples from a vector in memory or from a read-only mapping
 * of a raw file. Both built-in sources cut the request to the samples that exist before touching
 * memory, so a copy can come out shorter than asked or empty. Both disk constructors end in
 * mapDescriptor, which sets the mapping and the sample count as its last steps. The two free
 * functions call the built-in sources directly and wrap the methods of other implementations in
 * ExitRule::callerCode.
 */
#include "vornic/audio/audio_sample_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "vornic/core/exit_rule.h"
#include "vornic/core/own_class.h"

namespace vornic {

namespace {

// The part of [offset, offset + count) that lies inside [0, total), as (start, length).
std::pair<std::int64_t, std::int64_t> clampRange(std::int64_t total, std::int64_t offset, std::int64_t count) {
  if (count <= 0 || total <= 0) return {0, 0};
  // A negative offset is moved to 0 without shortening count: with total 10, offset -3 and count 5
  // the result is {0, 5}, not {0, 2}.
  const std::int64_t start = std::max<std::int64_t>(offset, 0);
  if (start >= total) return {0, 0};
  // Start is already below total here, so the subtraction is positive, and offset + count is never
  // formed, which could overflow for a huge count. With total 10, offset 8 and count 5 the result
  // is {8, 2}.
  return {start, std::min(count, total - start)};
}

bool isOwnSource(const AudioSampleSource& source) {
  return isExactlyOneOf<ArrayAudioSampleSource, DiskBackedAudioSampleSource>(source);
}

}  // namespace

std::int64_t sampleCountOf(const AudioSampleSource& source) {
  if (isOwnSource(source)) return source.sampleCount();
  return ExitRule::callerCode([&] { return source.sampleCount(); });
}

void copySamplesFrom(const AudioSampleSource& source, float* destination, std::int64_t offset, std::int64_t count) {
  if (isOwnSource(source)) return source.copySamples(destination, offset, count);
  ExitRule::callerCode([&] { source.copySamples(destination, offset, count); });
}

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  const auto [start, length] = clampRange(sampleCount(), offset, count);
  // The length check keeps the null pointer an empty vector may return away from memmove.
  if (length > 0) std::memmove(destination, samples.data() + start, static_cast<std::size_t>(length) * sizeof(float));
}

// Sole owner of the mapped region, shared by copies of a source, so munmap runs once. A null
// address means nothing was mapped.
struct DiskBackedAudioSampleSource::Mapping {
  void* address = nullptr;
  std::size_t length = 0;
  ~Mapping() {
    if (address) ::munmap(address, length);
  }
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(const std::filesystem::path& fileURL) : fileURL_(fileURL) {
  const int fd = ::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + fileURL.string());
  try {
    // The descriptor is a plain int with no owner, so it has to be closed on the failure path as
    // well as after success. Closing it does not undo the mapping.
    mapDescriptor(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(const std::filesystem::path& fileURL, int descriptor)
    : fileURL_(fileURL) {
  mapDescriptor(descriptor);
}

void DiskBackedAudioSampleSource::mapDescriptor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + fileURL_.string());
  auto mapping = std::make_shared<Mapping>();
  const auto bytes = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, and 1 to 3 bytes hold no whole sample, so such files keep a
  // null address and a count of 0.
  if (bytes >= sizeof(float)) {
    void* address = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    // Thrown before the address is stored, so the Mapping destructor does not try to unmap
    // MAP_FAILED.
    if (address == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap " + fileURL_.string());
    mapping->address = address;
    mapping->length = bytes;
  }
  mapping_ = std::move(mapping);
  // Bytes after the last whole float are left out: a file of 10 bytes gives 2 samples.
  sampleCount_ = static_cast<std::int64_t>(bytes / sizeof(float));
}

const float* DiskBackedAudioSampleSource::mappedData() const {
  return mapping_ ? static_cast<const float*>(mapping_->address) : nullptr;
}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  const auto [start, length] = clampRange(sampleCount_, offset, count);
  if (length > 0) {
    std::memmove(destination, mappedData() + start, static_cast<std::size_t>(length) * sizeof(float));
  }
}

void DiskBackedAudioSampleSource::cleanup() const {
  // With the error_code overload a failed removal does not throw, so calling this again, or on
  // another copy, does no harm.
  std::error_code ignored;
  std::filesystem::remove(fileURL_, ignored);
}

}  // namespace vornic
