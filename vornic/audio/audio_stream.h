#pragma once
// Cuts audio arriving in pieces of any size into fixed-length, possibly overlapping chunks of
// mono float samples at one rate, each with the stream time of its first sample. Chunks are
// pulled (readChunkIfAvailable) or pushed to a bound callback as soon as a write completes one.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "vornic/audio/audio_converter.h"
#include "vornic/audio/audio_format.h"
#include "vornic/core/error.h"
#include "vornic/core/lifetime.h"
#include "vornic/core/owned_thread.h"

namespace vornic {

enum class AudioStreamChunkingStrategy {
  useFixedSkip,   // chunks follow one another at a fixed step; none is skipped while the ring holds them
  useMostRecent,  // each read takes the newest chunk; older unread audio is dropped
};

enum class AudioStreamStartupStrategy {
  startSilent,       // first chunk due after one step; its leading overlap is silence
  rampUpChunkSize,   // early chunks start at the stream start and grow by one step each
  waitForFullChunk,  // first chunk due after one full chunk
};

class AudioStreamError : public Error {
 public:
  enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration, invalidTimestamp };
  static AudioStreamError bufferTooSmall() { return {Kind::bufferTooSmall, "Audio stream buffer is smaller than one chunk"}; }
  static AudioStreamError invalidChunkSkip() {
    return {Kind::invalidChunkSkip, "Audio stream chunk skip must be at least one sample and at most the chunk"};
  }
  static AudioStreamError invalidChunkDuration() {
    return {Kind::invalidChunkDuration, "Audio stream chunk duration is shorter than one sample"};
  }
  static AudioStreamError invalidTimestamp() {
    return {Kind::invalidTimestamp, "Audio stream time stamp is not a finite time within range"};
  }
  Kind kind() const { return kind_; }

 private:
  AudioStreamError(Kind kind, const char* text) : Error(text), kind_(kind) {}
  Kind kind_;
};

struct AudioStreamChunk {
  std::vector<float> chunk;
  double chunkStartTime = 0;  // seconds
};

// Priority hint of asynchronous callbacks; Linux runs every delivery thread at the default
// scheduling priority, so the hint is recorded only.
enum class AudioStreamTaskPriority { background, utility, medium, userInitiated, high };

class AudioStream {
 public:
  // Throwing callbacks make write() fail after the samples were stored.
  using Callback = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;

  // chunkSkip defaults to chunkDuration; bufferCapacitySeconds to chunkDuration + chunkSkip.
  // Throws AudioStreamError for a chunk shorter than one sample, a step outside
  // [one sample, chunk], or a capacity below one chunk.
  explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt, double streamStartTime = 0.0,
                       AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                       AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent,
                       double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);
  // Waits for asynchronous deliveries still running: not for one it is destroyed on, nor, once
  // exit has begun, for one in its callback.
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // atTime, when given, is the stream time just after the last new sample: a gap before it is
  // filled with silence, an overlap overwrites the newest samples. A non-finite time, or one
  // beyond 2^53 samples from zero, throws invalidTimestamp and writes nothing.
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  // Converted to mono at sampleRate first; a conversion failure writes nothing.
  void write(const AudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const AudioSampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

  std::optional<AudioStreamChunk> readChunkIfAvailable();

  // Calls body(samples, startTime) with the next chunk if one is due and returns its result
  // (for a void body: whether a chunk was handed over).
  template <class Body>
  auto withChunkIfAvailable(Body&& body) {
    using R = std::invoke_result_t<Body, std::vector<float>&, double>;
    auto chunk = readChunkIfAvailable();
    if constexpr (std::is_void_v<R>) {
      if (!chunk) return false;
      body(chunk->chunk, chunk->chunkStartTime);
      return true;
    } else {
      if (!chunk) return std::optional<R>();
      return std::optional<R>(body(chunk->chunk, chunk->chunkStartTime));
    }
  }

  // Replaces any earlier callback. The callback runs on the writing thread, outside the
  // stream's lock, so it may call the stream again (for example unbind()).
  void bind(Callback callback);
  // Each chunk starts its own thread running the callback without waiting for it, so chunks
  // may be processed concurrently and out of order. Failures are logged.
  void bind(std::optional<AudioStreamTaskPriority> priority, Callback callback);
  void unbind();

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  std::int64_t chunkSize() const { return chunkSize_; }
  std::int64_t skipSize() const { return skipSize_; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
  bool hasNewChunk() const;
  std::int64_t capacity() const { return static_cast<std::int64_t>(buffer_.size()); }

 private:
  void writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime);
  void append(const float* samples, std::int64_t count);
  void appendZeros(std::int64_t count, std::int64_t beforeAdding);
  std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cappingWriteIndexAt,
                                                std::int64_t shiftWriteIndexTo);
  void forgetOldest(std::int64_t count);
  void deliver();
  void launch(Callback callback, std::vector<float> chunk, double startTime);
  // Swaps `callback` in under the lock and hands back the one replaced, to end after it.
  void replaceCallback(std::shared_ptr<const Callback>& callback);

  double sampleRate_;
  double chunkDuration_;
  double chunkSkip_;
  std::int64_t chunkSize_ = 0;
  std::int64_t skipSize_ = 0;
  AudioStreamChunkingStrategy chunkingStrategy_;
  std::int64_t writeIndex_ = 0;
  // Shared, not copied, under the lock; the one replaced is let go after it: copying or ending
  // the caller's closure runs the caller's code.
  std::shared_ptr<const Callback> callback_;
  std::int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0;
  std::vector<float> buffer_;
  mutable std::shared_mutex queue_;
  AudioConverter converter_;

  // Whether the stream is still alive, for a writer back from its callback: a stream that lives
  // for the program may be destroyed by exit meanwhile (exit never waits for a write).
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();

  std::mutex tasksMutex_;
  // The asynchronous deliveries: the stream may live for the program, and a delivery may be in
  // its callback (the caller's code) when exit destroys it, or may itself call exit.
  std::list<ExitRule::OwnedThread> tasks_;
};

}  // namespace vornic
