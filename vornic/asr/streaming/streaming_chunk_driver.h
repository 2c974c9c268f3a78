#pragma once
// The audio side shared by the cache-aware streaming engines: the live stream's rate converter,
// a small input queue that appendAudio() fills, the sample buffer cut into fixed chunks (every
// full chunk is decoded and the buffer advances by the shift; the end of a stream is padded with
// zeros to one last chunk), the chunks given up after a non-finite model output, and the
// delivery of the callbacks in chunk order. An engine supplies its chunk sizes and the decoding
// of one chunk; everything else about buffering lives here once.
//
// Locks, always taken in this order:
//   work      model calls and the state they carry from chunk to chunk; held for a whole chunk
//   state     what readers see: the sample buffer, an engine's tokens and counters; held briefly
//   input     the input queue and the converter; held briefly
//   delivery  the queue of callbacks owed; held briefly, never while a callback runs
// appendAudio() takes only the input lock and readers only the state lock, so neither waits
// for a model call. A field written under both the work and the state lock may be read under
// either. Callbacks run with no lock held, so they may call back into the engine. reset(),
// cleanup() and the readers wait for these locks plainly; model work waits for them through
// ExitRule::lockFor.
//
// Callbacks: each decoded chunk queues its calls under the work lock, so the queue is in chunk
// order whichever thread decoded it. One thread at a time hands the queue to the callbacks, and
// a decoding call returns once its chunks' calls (and every earlier one) have been made. A call
// made from inside a callback does not wait: its calls follow the one running. A callback must
// therefore not wait for another thread that is inside a call of the same engine.
//
// Exit (vornic/core/exit_rule.h): a decoding call stops at its next chunk with
// ASRError::processingFailed("Transcription not started: the process is exiting"), and a wait
// for another thread's delivery ends so too (that thread may have ended the process from a
// callback).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/audio/audio_format.h"
#include "vornic/audio/streaming_audio_converter.h"
#include "vornic/core/app_logger.h"
#include "vornic/core/exit_rule.h"
#include "vornic/ml/multi_array.h"

namespace vornic {

// ASRError::processingFailed for a model output holding NaN or infinity. The state a chunk
// carries to the next may hold the same values, so the chunk cannot be decoded again as it is.
class NonFiniteModelOutput : public ASRError {
 public:
  explicit NonFiniteModelOutput(const std::string& name)
      : ASRError(ASRError::processingFailed(name + " holds NaN or infinity")) {}
};

// Throws NonFiniteModelOutput naming the output: carried into the next chunk's state it would
// spoil the rest of the stream without a word.
void requireFiniteOutput(const MultiArray& output, const std::string& name);

class StreamingChunkDriver {
 public:
  using TranscriptCallback = std::function<void(const std::string& transcript)>;

  // An engine's callback as it keeps it: shared, so that queueing it under a lock copies no
  // closure of the caller's, and a setter lets the one it replaces go after its lock.
  using SharedCallback = std::shared_ptr<const TranscriptCallback>;
  static SharedCallback share(TranscriptCallback callback) {
    return callback ? std::make_shared<const TranscriptCallback>(std::move(callback)) : nullptr;
  }

  // The callbacks one chunk owes, called in order once no lock is held.
  class Notifications {
   public:
    void add(const SharedCallback& callback, std::string text) {
      if (callback) calls_.emplace_back(callback, std::move(text));
    }
    bool empty() const { return calls_.empty(); }
    void deliver() const {
      for (const auto& [callback, text] : calls_) ExitRule::callerCode([&] { (*callback)(text); });
    }

   private:
    std::vector<std::pair<SharedCallback, std::string>> calls_;
  };

  // What an engine supplies. Every member is called with the work lock held.
  class ChunkDecoder {
   public:
    virtual size_t chunkSamples() const = 0;
    // Samples the buffer advances after a chunk.
    virtual size_t shiftSamples() const = 0;
    // Runs the models on one chunk of chunkSamples() samples and returns the step that makes
    // the chunk's results visible; the driver runs that step under the state lock as it
    // advances the buffer, and delivers what it returns. A throw must leave the engine as it
    // was: the chunk stays buffered and its retry starts from the same state. NonFiniteModelOutput
    // is the exception: such a chunk would fail again on every retry, so the driver gives it up.
    virtual std::function<Notifications()> decodeChunk(const std::vector<float>& chunk) = 0;
    // For a chunk given up: the caches and the decoder state it carried start afresh (the NaN
    // may sit in them as well) ...
    virtual void restartCarriedState() = 0;
    // ... and the returned step publishes it as a chunk without tokens, so that the chunks
    // after it keep their times.
    virtual std::function<Notifications()> publishWithoutTokens(const std::vector<float>& chunk) = 0;
    // Chunks published since the last reset; with the state lock held.
    virtual int64_t publishedChunksLocked() const = 0;

   protected:
    ~ChunkDecoder() = default;
  };

  // The logger receives the warnings for chunks given up; both must outlive the driver.
  StreamingChunkDriver(ChunkDecoder& decoder, double sampleRate, const AppLogger& logger);

  std::timed_mutex& workMutex() { return work_; }
  std::timed_mutex& stateMutex() const { return state_; }

  // ---- The audio path: the input lock only ----
  // Converts one buffer with the stream's converter and queues the samples. A buffer holding
  // NaN or infinity fails with ASRError::invalidAudioData and conversion errors pass through;
  // either way nothing is queued and the converter is as it was.
  void append(const AudioPCMBuffer& buffer);
  // Queues samples already at the engine's rate (after whatever the converter holds back).
  void appendSamples(std::span<const float> samples);

  // ---- Decoding ----
  // Decodes every full chunk of what was queued before the call. A chunk whose model output
  // holds NaN or infinity is given up with a warning and the call goes on; the first such error
  // is thrown once the rest is decoded, so the buffer never grows behind it. Any other failing
  // chunk ends the call with its error and stays buffered, as does a callback's exception.
  void processBufferedAudio(const ExitRule::ModelWork& work);
  // Ends the stream: the converter's tail, every full chunk, then the rest padded with zeros as
  // one last chunk, after which the buffer is empty; a chunk given up is reported by its warning
  // alone. Returns once every callback queued before the end has been made. Should a chunk fail
  // otherwise, or a callback throw, the call ends with that error and the samples not decoded
  // stay buffered (without the zeros).
  void finish(const ExitRule::ModelWork& work);

  // With the work and the state lock held: drops queued and buffered samples and whatever the
  // converter holds back.
  void clearLocked();

  // Queued and buffered samples.
  size_t bufferedSampleCount() const;

 private:
  // A chunk's calls waiting for delivery.
  struct Pending {
    uint64_t sequence;
    Notifications notifications;
    // Its maker waits for it (it was not queued from inside a callback).
    bool awaited;
  };

  // With the work and the state lock held: moves the queue into the buffer; at the end of a
  // stream the converter's tail first.
  void takeQueuedLocked(bool endOfStream);
  // Decodes the buffer's first chunk, or at the end of a stream what is left padded to a chunk,
  // and queues its calls. False when there is no chunk. A chunk given up leaves the buffer and
  // puts its error into `dropped` unless that holds one already.
  bool decodeNextChunk(bool endOfStream, std::exception_ptr& dropped, const ExitRule::ModelWork& work);
  // With the state lock held: queues a chunk's calls and returns their sequence (0 for none).
  uint64_t enqueueLocked(Notifications notifications);
  // Returns once the calls up to `sequence` have been made, making them itself when no other
  // thread does; for the caller's own chunk (`own`) it then throws what a callback threw there.
  // From inside a callback it returns at once: the calls follow the one running.
  void awaitDelivery(uint64_t sequence, bool own);
  uint64_t lastQueued() const;

  ChunkDecoder& decoder_;
  const AppLogger& logger_;
  std::timed_mutex work_;
  mutable std::timed_mutex state_;
  std::vector<float> samples_;  // written under work and state
  mutable std::mutex input_;
  StreamingAudioConverter converter_;
  std::vector<float> queue_;

  mutable std::mutex delivery_;
  std::condition_variable_any deliveredChanged_;
  std::deque<Pending> pending_;
  // What a callback threw for an awaited chunk that another thread delivered, by sequence.
  std::map<uint64_t, std::exception_ptr> failures_;
  uint64_t queued_ = 0;
  uint64_t delivered_ = 0;
  bool delivering_ = false;
  std::thread::id deliverer_;
};

}  // namespace vornic
