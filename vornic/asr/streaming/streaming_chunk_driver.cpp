#include "vornic/asr/streaming/streaming_chunk_driver.h"

#include <algorithm>
#include <exception>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/audio/audio_converter.h"
#include "vornic/audio/down_mix.h"
#include "vornic/audio/finite_samples.h"
#include "vornic/core/exit_rule.h"

namespace vornic {

void requireFiniteOutput(const MultiArray& output, const std::string& name) {
  if (!output.allFinite()) throw NonFiniteModelOutput(name);
}

StreamingChunkDriver::StreamingChunkDriver(ChunkDecoder& decoder, double sampleRate, const AppLogger& logger)
    : decoder_(decoder), logger_(logger), converter_(sampleRate) {}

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

bool StreamingChunkDriver::decodeNextChunk(bool endOfStream, std::exception_ptr& dropped,
                                           const ExitRule::ModelWork& work) {
  uint64_t sequence;
  {
    const auto workLock = ExitRule::lockFor(work_, work);
    // Exit ends the decoding at the next chunk; the chunk stays buffered.
    if (ExitRule::hasBegun()) throwTranscriptionExiting();
    const size_t size = decoder_.chunkSamples();
    std::vector<float> chunk;
    {
      const auto state = ExitRule::lockFor(state_, work);
      if (samples_.empty() || (!endOfStream && samples_.size() < size)) return false;
      chunk.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(std::min(size, samples_.size())));
      chunk.resize(size, 0.0f);
    }
    std::function<Notifications()> publish;
    try {
      publish = decoder_.decodeChunk(chunk);
    } catch (const NonFiniteModelOutput& error) {
      // Kept, the chunk would fail again on every later call while audio piles up behind it.
      int64_t index;
      {
        const auto state = ExitRule::lockFor(state_, work);
        index = decoder_.publishedChunksLocked();
      }
      logger_.warning("Chunk " + std::to_string(index) + " dropped without tokens (" + error.message() +
                      "); caches and decoder state start afresh");
      decoder_.restartCarriedState();
      publish = decoder_.publishWithoutTokens(chunk);
      if (!dropped) dropped = std::current_exception();
    }
    const auto state = ExitRule::lockFor(state_, work);
    // Queued while the work lock is held, so the calls keep the chunks' order.
    sequence = enqueueLocked(publish());
    // Samples leave the buffer only once their chunk has been decoded.
    if (endOfStream) {
      samples_.clear();
    } else {
      const size_t shift = std::min(samples_.size(), decoder_.shiftSamples());
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(shift));
    }
  }
  awaitDelivery(sequence, true);
  return true;
}

uint64_t StreamingChunkDriver::enqueueLocked(Notifications notifications) {
  if (notifications.empty()) return 0;
  std::lock_guard delivery(delivery_);
  const bool insideCallback = delivering_ && deliverer_ == std::this_thread::get_id();
  pending_.push_back({++queued_, std::move(notifications), !insideCallback});
  return queued_;
}

uint64_t StreamingChunkDriver::lastQueued() const {
  std::lock_guard delivery(delivery_);
  return queued_;
}

void StreamingChunkDriver::awaitDelivery(uint64_t sequence, bool own) {
  std::unique_lock delivery(delivery_);
  // Waiting here would wait for the callback this thread is running.
  if (delivering_ && deliverer_ == std::this_thread::get_id()) return;
  std::exception_ptr failure;
  while (delivered_ < sequence) {
    if (delivering_) {
      // The delivering thread may end the process from inside a callback: exit then ends this
      // wait, as it waits for this call.
      if (!deliveredChanged_.wait(delivery, ExitSignal::tokenForThisThread(),
                                  [&] { return !delivering_ || delivered_ >= sequence; }))
        throwTranscriptionExiting();
      continue;
    }
    delivering_ = true;
    deliverer_ = std::this_thread::get_id();
    // Calls queued from inside a callback go too: nobody waits to make them.
    while (!pending_.empty() && (delivered_ < sequence || !pending_.front().awaited)) {
      Pending next = std::move(pending_.front());
      pending_.pop_front();
      delivery.unlock();
      std::exception_ptr thrown;
      try {
        next.notifications.deliver();
      } catch (const std::exception& e) {
        // Back from a callback after exit went on without this thread: the engine that owns the
        // driver may be destroyed, and nothing of it is touched.
        if (ExitRule::leftBehind()) throw;
        // The call that queued it from inside a callback has returned.
        if (next.awaited) thrown = std::current_exception();
        else logger_.error(std::string("A transcript callback threw: ") + e.what());
      } catch (...) {
        if (ExitRule::leftBehind()) throw;
        if (next.awaited) thrown = std::current_exception();
        else logger_.error("A transcript callback threw");
      }
      // Let go before the lock is taken again: it may be a callback's last owner.
      next.notifications = {};
      delivery.lock();
      delivered_ = next.sequence;
      if (thrown) {
        if (own && next.sequence == sequence) failure = thrown;
        else failures_.emplace(next.sequence, thrown);
      }
      deliveredChanged_.notify_all();
    }
    delivering_ = false;
    deliveredChanged_.notify_all();
  }
  if (own) {
    if (auto node = failures_.extract(sequence)) failure = node.mapped();
  }
  delivery.unlock();
  if (failure) std::rethrow_exception(failure);
}

void StreamingChunkDriver::processBufferedAudio(const ExitRule::ModelWork& work) {
  {
    const auto workLock = ExitRule::lockFor(work_, work);
    const auto state = ExitRule::lockFor(state_, work);
    takeQueuedLocked(false);
  }
  // Audio queued meanwhile waits for the next call, so a fast producer cannot keep this one going.
  std::exception_ptr dropped;
  while (decodeNextChunk(false, dropped, work)) {
  }
  if (dropped) std::rethrow_exception(dropped);
}

void StreamingChunkDriver::finish(const ExitRule::ModelWork& work) {
  {
    const auto workLock = ExitRule::lockFor(work_, work);
    const auto state = ExitRule::lockFor(state_, work);
    takeQueuedLocked(true);
  }
  // A chunk given up does not stop the stream's end: its warning reports it, and the caller
  // gets the transcript of the rest.
  std::exception_ptr dropped;
  while (decodeNextChunk(false, dropped, work)) {
  }
  decodeNextChunk(true, dropped, work);
  // Calls another thread queued before the end are made before the stream's text is handed out.
  awaitDelivery(lastQueued(), false);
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
