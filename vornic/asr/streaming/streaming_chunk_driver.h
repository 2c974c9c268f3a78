#pragma once
// The audio side shared by the cache-aware streaming engines: the live stream's rate converter,
// a small input queue that appendAudio() fills, and the sample buffer cut into fixed chunks
// (every full chunk is decoded and the buffer advances by the shift; the end of a stream is
// padded with zeros to one last chunk). An engine supplies its chunk sizes and the decoding of
// one chunk; everything else about buffering lives here once.
//
// Locks, always taken in this order:
//   work   model calls and the state they carry from chunk to chunk; held for a whole chunk
//   state  what readers see: the sample buffer, an engine's tokens and counters; held briefly
//   input  the input queue and the converter; held briefly
// appendAudio() takes only the input lock and readers only the state lock, so neither waits
// for a model call. A field written under both the work and the state lock may be read under
// either. Callbacks run once every lock is released, so they may call back into the engine.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornic/asr/parakeet/asr_types.h"
#include "vornic/audio/audio_format.h"
#include "vornic/audio/streaming_audio_converter.h"
#include "vornic/core/app_logger.h"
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

// The warning an engine logs when it gives up chunk `index` (ChunkDecoder::discardChunk()).
void warnChunkDropped(const AppLogger& logger, int64_t index, const NonFiniteModelOutput& error);

class StreamingChunkDriver {
 public:
  using TranscriptCallback = std::function<void(const std::string& transcript)>;

  // The callbacks one chunk owes, called in order once no lock is held.
  class Notifications {
   public:
    void add(const TranscriptCallback& callback, std::string text) {
      if (callback) calls_.emplace_back(callback, std::move(text));
    }
    void deliver() const {
      for (const auto& [callback, text] : calls_) callback(text);
    }

   private:
    std::vector<std::pair<TranscriptCallback, std::string>> calls_;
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
    // is the exception: such a chunk would fail again on every retry, so it is given up
    // (discardChunk()) and the call still fails with the error.
    virtual std::function<Notifications()> decodeChunk(const std::vector<float>& chunk) = 0;
    // After decodeChunk() failed with NonFiniteModelOutput: logs a warning, starts the carried
    // caches and decoder state afresh, and returns the step that publishes the chunk as one
    // without tokens, so that the chunks after it keep their times.
    virtual std::function<Notifications()> discardChunk(const std::vector<float>& chunk,
                                                        const NonFiniteModelOutput& error) = 0;

   protected:
    ~ChunkDecoder() = default;
  };

  StreamingChunkDriver(ChunkDecoder& decoder, double sampleRate);

  std::mutex& workMutex() { return work_; }
  std::mutex& stateMutex() const { return state_; }

  // ---- The audio path: the input lock only ----
  // Converts one buffer with the stream's converter and queues the samples. A buffer holding
  // NaN or infinity fails with ASRError::invalidAudioData and conversion errors pass through;
  // either way nothing is queued and the converter is as it was.
  void append(const AudioPCMBuffer& buffer);
  // Queues samples already at the engine's rate (after whatever the converter holds back).
  void appendSamples(std::span<const float> samples);

  // ---- Decoding ----
  // Decodes every full chunk of what was queued before the call. A failing chunk ends the call
  // with its error; a chunk given up (NonFiniteModelOutput) leaves the buffer first.
  void processBufferedAudio();
  // Ends the stream: the converter's tail, every full chunk, then the rest padded with zeros as
  // one last chunk, after which the buffer is empty. Should that chunk fail, its samples stay
  // buffered (without the zeros), unless it was given up.
  void finish();

  // With the work and the state lock held: drops queued and buffered samples and whatever the
  // converter holds back.
  void clearLocked();

  // Queued and buffered samples.
  size_t bufferedSampleCount() const;

 private:
  // With the work and the state lock held: moves the queue into the buffer; at the end of a
  // stream the converter's tail first.
  void takeQueuedLocked(bool endOfStream);
  // Decodes the buffer's first chunk, or at the end of a stream what is left padded to a chunk;
  // false when there is none.
  bool decodeNextChunk(bool endOfStream);

  ChunkDecoder& decoder_;
  std::mutex work_;
  mutable std::mutex state_;
  std::vector<float> samples_;  // written under work and state
  mutable std::mutex input_;
  StreamingAudioConverter converter_;
  std::vector<float> queue_;
};

}  // namespace vornic
