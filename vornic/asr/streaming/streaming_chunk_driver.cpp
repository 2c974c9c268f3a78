#include "vornic/asr/streaming/streaming_chunk_driver.h"

#include <algorithm>
#include <exception>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/audio/audio_converter.h"
#include "vornic/audio/down_mix.h"
#include "vornic/audio/finite_samples.h"

namespace vornic {

void requireFiniteOutput(const MultiArray& output, const std::string& name) {
  if (!output.allFinite()) throw NonFiniteModelOutput(name);
}

void warnChunkDropped(const AppLogger& logger, int64_t index, const NonFiniteModelOutput& error) {
  logger.warning("Chunk " + std::to_string(index) + " dropped without tokens (" + error.message() +
                 "); caches and decoder state start afresh");
}

StreamingChunkDriver::StreamingChunkDriver(ChunkDecoder& decoder, double sampleRate)
    : decoder_(decoder), converter_(sampleRate) {}

void StreamingChunkDriver::append(const AudioPCMBuffer& buffer) {
  if (!buffer.format().isValid()) throw AudioConverterError::failedToCreateConverter();
  const std::vector<float> mono = downMixToMono(buffer);
  // Refused before the converter sees it: its filter would carry the NaN into later pieces.
  if (!allFinite(mono)) throw ASRError::invalidAudioData();
  std::lock_guard input(input_);
  const std::vector<float> converted = converter_.convert(mono, buffer.format().sampleRate);
  queue_.insert(queue_.end(), converted.begin(), converted.end());
}

void StreamingChunkDriver::appendSamples(std::span<const float> samples) {
  std::lock_guard input(input_);
  const std::vector<float> converted = converter_.convert(samples, std::nullopt);
  queue_.insert(queue_.end(), converted.begin(), converted.end());
}

void StreamingChunkDriver::takeQueuedLocked(bool endOfStream) {
  std::lock_guard input(input_);
  if (endOfStream) {
    const std::vector<float> tail = converter_.flush();
    queue_.insert(queue_.end(), tail.begin(), tail.end());
  }
  samples_.insert(samples_.end(), queue_.begin(), queue_.end());
  queue_.clear();
}

bool StreamingChunkDriver::decodeNextChunk(bool endOfStream) {
  Notifications notifications;
  std::exception_ptr failure;
  {
    std::lock_guard work(work_);
    const size_t size = decoder_.chunkSamples();
    std::vector<float> chunk;
    {
      std::lock_guard state(state_);
      if (samples_.empty() || (!endOfStream && samples_.size() < size)) return false;
      chunk.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(std::min(size, samples_.size())));
      chunk.resize(size, 0.0f);
    }
    std::function<Notifications()> publish;
    try {
      publish = decoder_.decodeChunk(chunk);
    } catch (const NonFiniteModelOutput& error) {
      // Kept, the chunk would fail again on every later call while audio piles up behind it.
      publish = decoder_.discardChunk(chunk, error);
      failure = std::current_exception();
    }
    std::lock_guard state(state_);
    notifications = publish();
    // Samples leave the buffer only once their chunk has been decoded.
    if (endOfStream) {
      samples_.clear();
    } else {
      const size_t shift = std::min(samples_.size(), decoder_.shiftSamples());
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(shift));
    }
  }
  notifications.deliver();
  if (failure) std::rethrow_exception(failure);
  return true;
}

void StreamingChunkDriver::processBufferedAudio() {
  {
    std::lock_guard work(work_);
    std::lock_guard state(state_);
    takeQueuedLocked(false);
  }
  // Audio queued meanwhile waits for the next call, so a fast producer cannot keep this one going.
  while (decodeNextChunk(false)) {
  }
}

void StreamingChunkDriver::finish() {
  {
    std::lock_guard work(work_);
    std::lock_guard state(state_);
    takeQueuedLocked(true);
  }
  while (decodeNextChunk(false)) {
  }
  decodeNextChunk(true);
}

void StreamingChunkDriver::clearLocked() {
  std::lock_guard input(input_);
  queue_.clear();
  converter_.reset();
  samples_.clear();
}

size_t StreamingChunkDriver::bufferedSampleCount() const {
  std::lock_guard state(state_);
  std::lock_guard input(input_);
  return samples_.size() + queue_.size();
}

}  // namespace vornic
