/*
 * Cuts audio written in pieces of any size into chunks that can overlap, each with its start time.
 * A write places samples in buffer_ under queue_, then deliver hands chunks to the bound callback
 * until too few samples are left; without a callback they wait for readChunkIfAvailable. The
 * buffer is linear: buffer_[0] lies at bufferStartTime_ and writeIndex_ counts the stored samples,
 * so dropping old audio has to move both together. Callbacks run without queue_ held. Those bound
 * with a priority run on threads kept in tasks_, which the destructor ends.
 */
#include "vornic/audio/audio_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"

namespace vornic {

namespace {
// Nearest integer, halves away from zero.
std::int64_t roundToInt(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// Sample positions stay exact in a double and far from the ends of 64-bit arithmetic below
// this bound, whatever clock (even seconds since 1970) the caller's time stamps come from.
constexpr double kMaxSamplePosition = 9007199254740992.0;  // 2^53
}  // namespace

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy),
      converter_(AudioFormat::floatMono(sampleRate), false) {
  // At 16000 Hz, a chunk of 10 s with a skip of 2 s gives a chunkSize_ of 160000 and a skipSize_
  // of 32000.
  const double chunkSamples = chunkDuration_ * sampleRate_;
  const double skipSamples = chunkSkip_ * sampleRate_;
  // Non-finite or absurd sizes are refused before any rounding to integers.
  if (!std::isfinite(chunkSamples) || chunkSamples < 0.5 || chunkSamples > 1e12) throw AudioStreamError::invalidChunkDuration();
  // The lower bound of 0.5 ensures that rounding gives at least one sample.
  chunkSize_ = roundToInt(chunkSamples);
  if (!std::isfinite(skipSamples) || skipSamples < 0.5 || skipSamples > 1e12) throw AudioStreamError::invalidChunkSkip();
  skipSize_ = roundToInt(skipSamples);
  // A skip longer than the chunk would leave audio between chunks that no chunk contains. The
  // rounded sizes are compared, so tiny differences in the durations do not matter.
  if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError::invalidChunkSkip();

  // By default there is room for one chunk plus one skip: 12 s, or 192000 samples, for 10 s and 2
  // s.
  const double capacitySamples = sampleRate_ * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_);
  if (!std::isfinite(capacitySamples) || capacitySamples < static_cast<double>(chunkSize_) - 0.5) {
    throw AudioStreamError::bufferTooSmall();
  }
  const std::int64_t capacity = roundToInt(capacitySamples);
  if (capacity < chunkSize_) throw AudioStreamError::bufferTooSmall();
  buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);

  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // The zeros already in the buffer count as stored audio, so the first full chunk is ready
      // after a single skip of real samples. With 10 s and 2 s that is 128000 zeros, and the start
      // time lies 8 s before the stream's.
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      writeIndex_ = 0;
      // The first chunk needs only one skip of audio, and each later one grows by a skip until
      // chunkSize_ is reached: 2, 4, 6, 8, then 10 s.
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      writeIndex_ = 0;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

AudioStream::~AudioStream() {
  // Comes first, so that a deliver loop on another thread finds the stream ended and returns
  // before it uses members about to be destroyed.
  lifetime_->end();
  std::lock_guard lock(tasksMutex_);
  // Never the delivery that destroys the stream, and once exit has begun none that is in the
  // caller's callback (see OwnedThread).
  for (auto& task : tasks_) task.end();
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(queue_);
  // temporaryChunkSize_ is the length of the next chunk, which is below chunkSize_ while ramping
  // up.
  return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  // The negated comparison also refuses NaN, for which every ordering test is false. It precedes
  // the empty check, so a bad time stamp throws even without samples.
  if (atTime && !(std::fabs(*atTime * sampleRate_) < kMaxSamplePosition)) throw AudioStreamError::invalidTimestamp();
  // An empty write changes nothing, not even when its time stamp lies past a gap.
  if (samples.empty()) return;
  writeContiguousSamples(samples, atTime);
  deliver();
}

void AudioStream::write(const AudioPCMBuffer& buffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleBuffer(buffer);
  write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const AudioSampleBuffer& sampleBuffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleSampleBuffer(sampleBuffer);
  write(std::span<const float>(samples), atTime);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime) {
  std::unique_lock lock(queue_);
  const auto n = static_cast<std::int64_t>(samples.size());
  if (atTime) {
    const std::int64_t start = roundToInt(bufferStartTime_ * sampleRate_);
    const std::int64_t gap = roundToInt(*atTime * sampleRate_) - (start + writeIndex_ + n);
    if (gap > 0) {
      appendZeros(gap, n);
    } else if (gap < 0) {
      writeIndex_ += gap;
      if (writeIndex_ < 0) {
        // The samples begin before the buffer does, so everything stored is dropped and the start
        // moves earlier by the excess: an index of -400 at 16000 Hz shifts it by -0.025 s.
        bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
        writeIndex_ = 0;
      }
    }
  }
  append(samples.data(), n);
}

void AudioStream::append(const float* samples, std::int64_t count) {
  const std::int64_t capacity = static_cast<std::int64_t>(buffer_.size());
  // On overflow, useMostRecent cuts the buffer down to the next chunk's length, while the other
  // strategy keeps as much as fits.
  const std::int64_t target = chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
  const std::int64_t added = prepareToAppendAndReturnNumAdded(count, capacity, target);
  if (added >= 1) {
    // When not all samples fit, the source pointer skips the oldest ones, so the end of the write
    // survives.
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - added), static_cast<std::size_t>(added) * sizeof(float));
    writeIndex_ += added;
  }
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
  const std::int64_t capacity = static_cast<std::int64_t>(buffer_.size());
  const std::int64_t target = chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity;
  // Both limits are lowered by the size of the write that follows, so that appending it does not
  // overflow again. They can turn negative when that write alone exceeds the limit.
  const std::int64_t added = prepareToAppendAndReturnNumAdded(count, capacity - beforeAdding, target - beforeAdding);
  if (added >= 1) {
    std::fill(buffer_.begin() + writeIndex_, buffer_.begin() + writeIndex_ + added, 0.0f);
    writeIndex_ += added;
  }
}

// Makes room for count samples and returns how many of the newest to store at writeIndex_. With
// capping and shift both 100 and 90 stored, adding 30 forgets 20 and returns 30 at index 70.
// Adding 250 forgets 240, which leaves the index at -150, so it is reset to 0 and 100 is returned.
std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cappingWriteIndexAt,
                                                           std::int64_t shiftWriteIndexTo) {
  std::int64_t end = writeIndex_ + count;
  if (end > cappingWriteIndexAt) {
    forgetOldest(end - shiftWriteIndexTo);
    end = shiftWriteIndexTo;
  }
  if (end < 1) {
    // Nothing of this write is kept. A negative index stays as a debt: the next append drops that
    // many of its leading samples, which keeps the timing right.
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ >= 0) return count;
  // More was forgotten than was stored: only the newest samples of this write survive.
  const std::int64_t negative = writeIndex_;
  writeIndex_ = 0;
  return count + negative;
}

void AudioStream::forgetOldest(std::int64_t count) {
  // With count at or above writeIndex_ there is nothing to move, and the index may go negative for
  // prepareToAppendAndReturnNumAdded to settle.
  if (count < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
  }
  writeIndex_ -= count;
  bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::optional<AudioStreamChunk> AudioStream::readChunkIfAvailable() {
  std::unique_lock lock(queue_);
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  AudioStreamChunk result;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    result.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
    result.chunkStartTime = bufferStartTime_;
    // Nothing is forgotten during ramp-up, so those chunks share one start time and only grow
    // longer.
    if (temporaryChunkSize_ == chunkSize_) {
      forgetOldest(skipSize_);
    } else {
      // The cap matters when the chunk is no multiple of the skip: a chunk of 5 s with a skip of 2
      // s goes 2, 4, 5.
      temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
  } else {
    // Takes the newest samples; older ones before first are passed over, so the start time is
    // advanced by them.
    const std::int64_t first = writeIndex_ - temporaryChunkSize_;
    result.chunk.assign(buffer_.begin() + first, buffer_.begin() + writeIndex_);
    result.chunkStartTime = bufferStartTime_ + static_cast<double>(first) / sampleRate_;
    if (temporaryChunkSize_ == chunkSize_) {
      // Keeps exactly chunkSize_ - skipSize_ samples however many were waiting, so the next chunk
      // needs one skip of new audio.
      forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
    } else {
      temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
  }
  return result;
}

void AudioStream::deliver() {
  // A local copy, because the callback may destroy the stream and the loop must still be able to
  // ask whether it is alive.
  const std::shared_ptr<Lifetime> lifetime = lifetime_;
  while (true) {
    std::shared_ptr<const Callback> callback;
    std::optional<AudioStreamChunk> chunk;
    {
      // The stream is destroyed only before or after this block, never during it.
      const auto alive = lifetime->touch();
      if (!alive) return;
      {
        std::shared_lock lock(queue_);
        // Sharing ownership keeps the function alive during the call even if another one is bound
        // meanwhile.
        callback = callback_;
      }
      // Checked before reading, so without a callback no chunk is taken out of the buffer.
      if (!callback) return;
      chunk = readChunkIfAvailable();
      if (!chunk) return;
    }
    ExitRule::callerCode([&] { (*callback)(chunk->chunk, chunk->chunkStartTime); });
  }
}

void AudioStream::replaceCallback(std::shared_ptr<const Callback>& callback) {
  std::unique_lock lock(queue_);
  // The swap hands the old callback back to the caller, which destroys it after the lock is
  // released, so destructors of captured objects do not run under queue_.
  callback_.swap(callback);
}

void AudioStream::bind(Callback callback) {
  std::shared_ptr<const Callback> replaced;
  // An empty callback leaves the pointer null, which has the same effect as unbind().
  if (callback) replaced = std::make_shared<const Callback>(std::move(callback));
  replaceCallback(replaced);
}

void AudioStream::bind(std::optional<AudioStreamTaskPriority> priority, Callback callback) {
  (void)priority;
  auto replaced = std::make_shared<const Callback>(
      [this, callback = std::move(callback)](const std::vector<float>& chunk, double startTime) {
        // launch takes callback and chunk by value, so each thread owns its copies and outlasts a
        // later rebind.
        launch(callback, chunk, startTime);
      });
  replaceCallback(replaced);
}

void AudioStream::unbind() {
  // Swapping in null stops further deliveries; threads already launched carry on.
  std::shared_ptr<const Callback> replaced;
  replaceCallback(replaced);
}

void AudioStream::launch(Callback callback, std::vector<float> chunk, double startTime) {
  std::lock_guard lock(tasksMutex_);
  // Forget deliveries that have finished, so the list stays short on long streams.
  std::erase_if(tasks_, [](const ExitRule::OwnedThread& task) { return task.hasEnded(); });
  // Does not wait for earlier deliveries, so callbacks can overlap and finish in a different order
  // from their chunks.
  tasks_.emplace_back([callback = std::move(callback), chunk = std::move(chunk), startTime](std::stop_token) {
    try {
      ExitRule::callerCode([&] { callback(chunk, startTime); });
    } catch (const std::exception& e) {
      // The write that caused the delivery may have returned long ago, so a failure can only be
      // logged.
      AppLogger("AudioStream").error(std::string("Asynchronous chunk callback failed: ") + e.what());
    } catch (...) {
      AppLogger("AudioStream").error("Asynchronous chunk callback failed");
    }
  });
}

}  // namespace vornic
