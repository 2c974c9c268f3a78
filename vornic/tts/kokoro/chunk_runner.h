#pragma once
// Runs the chunks of a synthesis on a few long-lived threads, one lane per model variant.
//
// A model runs one prediction at a time, so more threads for the chunks of one variant only
// queue on it; and every thread that runs a model builds an OpenMP team of its own, which lives
// as long as the thread. So the chunks go to lanes whose threads live for the process: one
// thread per lane, chunks in index order on each lane, inputs built only when a chunk runs.
// The threads and what they use are never destroyed: chunks may be running when exit begins.
#include <cstddef>
#include <functional>
#include <vector>

#include "vornic/core/exit_rule.h"
#include "vornic/hub/model_names.h"

namespace vornic::KokoroSynthesizer {

inline constexpr size_t kChunkLaneCount = 2;

// The lane of each chunk: one lane per variant when the processors this process may use hold
// two predictions' intra-op threads at once; otherwise every chunk on lane 0, in order.
std::vector<size_t> chunkLanes(const std::vector<ModelNames::TTS::Variant>& variants);

// Calls work(i) for every chunk i on the thread of lanes[i] (below kChunkLaneCount), in index
// order within a lane, with the caller's synthesis context. The first error takes every chunk
// that has not started off the lanes; the call returns once none of its chunks runs any more,
// rethrowing that error. Concurrent calls take turns on a lane, one chunk each, so a short call
// waits for about one chunk of each call ahead of it. A forked child starts lanes of its own.
// Once the process is exiting no chunk starts: a call waiting for the lanes throws
// TTSError::processingFailed("Synthesis not started: the process is exiting") at once, one with
// a chunk running returns or throws it when that chunk ends (exit waits for it), and a new call
// throws it.
void runChunks(const std::vector<size_t>& lanes, const std::function<void(size_t index)>& work);

// Held by a synthesis from its first step to its last, one per public call: the toolkit's model
// work (vornic/core/exit_rule.h) with the exiting error above. Exit waits until none is held
// (after failing the calls that wait for the lanes, and cutting short the downloads and waits of
// the syntheses under way) before it destroys the static objects a synthesis uses; what a
// synthesis builds on first use is never destroyed. Once the process is exiting, making one
// throws the error above before any other work.
class SynthesisInProgress {
 public:
  SynthesisInProgress();
  SynthesisInProgress(const SynthesisInProgress&) = delete;
  SynthesisInProgress& operator=(const SynthesisInProgress&) = delete;

  // Runs the synthesis's steps. A step that fails once exit has begun (a download exit cut
  // short, a wait it ended) fails the call with the exiting error above.
  template <class Steps>
  decltype(auto) run(Steps&& steps) {
    return work_.run(std::forward<Steps>(steps));
  }

 private:
  ExitRule::ModelWork work_;
};

// Throws the exiting error above when exit has begun and the calling thread runs a synthesis:
// for a step whose failure a synthesis otherwise goes past (a voice or lexicon download).
void throwIfExiting();

// Called on the thread that runs each chunk, with running true just before the chunk runs and
// false once it is done, so tests and benchmarks can see where and when chunks run. An empty
// function removes it.
void setChunkObserverForTesting(std::function<void(size_t index, bool running)> observer);

}  // namespace vornic::KokoroSynthesizer
