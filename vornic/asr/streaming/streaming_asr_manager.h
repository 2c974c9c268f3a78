#pragma once
// The common interface of the cache-aware streaming transducers, so that the engine catalogue
// can make either kind and a registry can hold one per audio source without knowing which.
//
// Calling order: loadModels(), optionally setPartialTranscriptCallback(), then appendAudio()
// and processBufferedAudio() as audio arrives, finish() at the end of a stream (the engine can
// then take the next one), reset() to drop a stream, cleanup() when done. Every operation may
// be called from any thread; an engine runs its model work one operation at a time, and
// appendAudio() and the readers never wait for that work.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vornic/audio/audio_format.h"

namespace vornic {

class StreamingAsrManager {
 public:
  using TranscriptCallback = std::function<void(const std::string& transcript)>;

  virtual ~StreamingAsrManager() = default;

  // The model and its chunk length, e.g. "Parakeet EOU 120M (160ms)".
  virtual std::string displayName() const = 0;
  // Finds the model folder in the cache, downloads what is missing, loads models and
  // vocabulary, and resets the decoding state. Download and load errors reach the caller.
  virtual void loadModels() = 0;
  // Converts a buffer in any format to 16 kHz mono and buffers it; decodes nothing. One
  // converter carries over between the buffers of a stream, so that live buffers at another rate
  // give the samples of the whole recording. A buffer holding NaN or infinity is refused with
  // ASRError::invalidAudioData, changing nothing.
  virtual void appendAudio(const AudioPCMBuffer& buffer) = 0;
  // Decodes every complete chunk the buffer holds. A chunk whose model output holds NaN or
  // infinity is dropped with a warning (it counts as a chunk without words, and caches and
  // decoder state start afresh); the call decodes the rest and then fails with the first such
  // error (ASRError::processingFailed).
  virtual void processBufferedAudio() = 0;
  // Ends the stream's audio (what the converter still holds included) and decodes what is
  // buffered, then returns the transcript of every token since the last finish() or reset() and
  // forgets those tokens; caches and decoder state carry on. A dropped chunk is reported by its
  // warning only: the buffer is empty afterwards and the next stream starts clean.
  virtual std::string finish() = 0;
  // Drops buffered audio (what the converter holds included), tokens, caches, decoder state
  // and counters; models stay.
  virtual void reset() = 0;
  // reset(), then releases models, vocabulary and state arrays.
  virtual void cleanup() = 0;
  // Called with the running transcript after each chunk that emitted a token, one call at a
  // time and in chunk order whichever threads drive the engine; never with an engine lock held,
  // so it may call back into the engine. A decoding call returns once its callbacks have run,
  // except one made from inside a callback: its callbacks follow the running one. A callback
  // must not wait for another thread that is inside a call of the same engine.
  virtual void setPartialTranscriptCallback(TranscriptCallback callback) = 0;
  // The running transcript; empty while no vocabulary is loaded.
  virtual std::string getPartialTranscript() const = 0;
};

// The chunk lengths of the end-of-utterance model.
class StreamingChunkSize {
 public:
  enum Case : int { ms160, ms320, ms1280 };

  constexpr StreamingChunkSize(Case value) : value_(value) {}  // NOLINT: a case is a size
  constexpr operator Case() const { return value_; }

  // Samples given to the encoder per chunk.
  constexpr int chunkSamples() const { return pick(2560, 10080, 20480); }
  // Samples the buffer advances after each chunk: the 160 ms chunk overlaps by half, the
  // 320 ms chunk reads 630 ms, the 1280 ms chunk does not overlap.
  constexpr int shiftSamples() const { return pick(1280, 5120, 20480); }
  // One frame per 160 samples, plus one.
  constexpr int melFrames() const { return pick(17, 64, 129); }
  // Encoder frames of a chunk that are decoded.
  constexpr int validOutputLen() const { return pick(2, 4, 16); }
  // Length of chunkSamples in milliseconds (630 for ms320).
  constexpr int durationMs() const { return pick(160, 630, 1280); }
  // Mel frames of the encoder's pre-encode cache.
  constexpr int preCacheSize() const { return pick(16, 9, 16); }
  constexpr std::string_view modelSubdirectory() const {
    return value_ == ms160 ? "160ms" : value_ == ms320 ? "320ms" : "1280ms";
  }

 private:
  constexpr int pick(int a, int b, int c) const { return value_ == ms160 ? a : value_ == ms320 ? b : c; }
  Case value_;
};

}  // namespace vornic
